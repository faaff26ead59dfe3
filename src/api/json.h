// The JSON text of the correlation service's documents: compact, members in
// the order they were added, and safe to embed in HTML: "<", ">" and "&" are
// written as \u003c, \u003e and \u0026, the line and paragraph separators
// U+2028 and U+2029 as \u2028 and \u2029, and every byte of a text that is
// not valid UTF-8 as \ufffd. Controls below U+0020 use \b \f \n \r \t or
// \u00XX. Real numbers take the shortest form that reads back the same, in
// plain decimals for magnitudes from 1e-6 up to 1e21 and in exponent form
// (1e+21, 1e-7) outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace api {

// Fails on numbers JSON cannot carry ("json: unsupported value: NaN", "+Inf",
// "-Inf") and on binary values; nothing is written then.
common::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);

// The text of the value of the last member named key (the last one wins, as in
// the parser) of object, exactly as it stands there: for passing a value on
// without decoding and encoding it again, which would change its number
// spellings, lose the precision of large numbers and drop duplicate keys.
// object must be the text of a JSON object that the parser has taken (a
// leading byte order mark allowed); nullopt when it has no such member.
std::optional<std::string_view> MemberText(std::string_view object, std::string_view key);

}  // namespace api
