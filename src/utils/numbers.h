// Base-10 number parsing whose errors name the text, e.g.
//   parsing "1000 # comment": invalid syntax
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace utils {

inline constexpr common::Sentinel ErrSyntax{"invalid syntax"};
inline constexpr common::Sentinel ErrRange{"value out of range"};

// Digits only: no sign, no blanks, no underscores.
common::Result<uint64_t> ParseUint(std::string_view text);
// An optional "+" or "-", then digits only.
common::Result<int64_t> ParseInt(std::string_view text);

}  // namespace utils
