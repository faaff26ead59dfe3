// Text searches shared by the modules.
#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

// The byte offset of the n-th occurrence (counted from 1) of character in text,
// read as UTF-8 (a byte that is not valid UTF-8 reads as U+FFFD); -1 when text
// holds fewer than n occurrences or n is below 1.
ptrdiff_t IndexNth(std::string_view text, char32_t character, int n);

}  // namespace utils
