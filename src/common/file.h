// Whole-file reads with Go-style error texts ("open /x: no such file or directory").
#pragma once

#include <string>

#include "common/error.h"

namespace common {

// The whole content of path. Errors name the operation and the path, and keep errno.
Result<std::string> ReadFile(const std::string& path);

}  // namespace common
