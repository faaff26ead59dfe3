// Opening and whole-file reads with Go-style error texts
// ("open /x: no such file or directory"), keeping errno.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace common {

// Opens path read-only.
Result<Fd> OpenFile(std::string_view path);

// The whole content of path; the error of opening ("open <path>: ...") or of
// reading ("read <path>: ...").
Result<std::string> ReadFile(std::string_view path);

}  // namespace common
