// Trailing path separator helpers; they look at the last byte only.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// path when it ends in "/", else path followed by "/" ("" gives "/").
std::string AddPathSeparatorAtEndIfNone(std::string_view path);
// path without its last byte when that is "/"; only one "/" is removed.
std::string DropPathSeparatorAtEndIfAny(std::string_view path);

}  // namespace utils
