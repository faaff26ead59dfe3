// White-space trimming as Go's strings.TrimSpace does it.
#pragma once

#include <string_view>

namespace utils {

// text without leading and trailing white space: the ASCII blanks
// "\t\n\v\f\r " and the Unicode white-space code points encoded in UTF-8
// (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not valid UTF-8 are kept.
std::string_view TrimSpace(std::string_view text);

}  // namespace utils
