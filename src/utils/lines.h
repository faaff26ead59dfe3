// Reading a file line by line with a bound on the length of one line, so a
// file without line ends cannot make a reader hold all of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace utils {

inline constexpr size_t MaxLineLength = 64 * 1024;
inline constexpr common::Sentinel ErrLineTooLong{"line too long"};

// Calls onLine with each line of fd, without its "\n" or a "\r" before it; a
// last line without a line end counts too. Ends with no error at the end of
// the file, with ErrLineTooLong at a line longer than MaxLineLength, or with
// the read error ("read <path>: <reason>"; path only names the file).
common::Status ScanLines(const common::Fd& fd, std::string_view path,
                         const std::function<void(std::string_view line)>& onLine);

}  // namespace utils
