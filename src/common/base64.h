// Standard base64 (RFC 4648: "+" and "/", "=" padding), as job files and the
// scanner path lists carry byte strings that may be anything, not just UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The input is not standard base64: "illegal base64 data at input byte N",
// N the offset of the first byte that makes it so.
struct CorruptInputError {
  int64_t offset = 0;
  std::string Message() const;
};

// The padded encoding of bytes.
std::string Base64Encode(std::string_view bytes);
// The length of Base64Encode(bytes) for bytes.size() == length.
constexpr size_t Base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }
// Writes the encoding of bytes to out, which holds Base64EncodedLength(bytes.size())
// characters; returns the end of what was written. Lets a caller build a larger
// text with one allocation.
char* Base64EncodeTo(std::string_view bytes, char* out);

// Decodes a padded encoding. Carriage returns and line ends anywhere are
// skipped; every other character outside the alphabet, missing or misplaced
// padding and anything after the padding is a CorruptInputError.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace common
