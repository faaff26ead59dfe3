// The kernel's tunables under /proc/sys that hold one decimal number each.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace utils {

// The number the file holds, blanks around it trimmed; the read's or the
// parse's error otherwise.
common::Result<int64_t> ReadSysctl(std::string_view path);
// Writes the number's decimal digits, without a line end, over what the file
// held (mode 0644 when it had to be made).
common::Status WriteSysctl(std::string_view path, int64_t value);

}  // namespace utils
