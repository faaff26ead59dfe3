// File tests and whole-file reads.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace utils {

inline constexpr common::Sentinel ErrOwnerUnknown{"unable to detect owner"};

// Whether the file of a status belongs to user id 0. status is null when no
// system stat record is known: then ErrOwnerUnknown.
common::Result<bool> IsRootOwnedS(const struct stat* status);

// True when the status of path can be taken, symbolic links followed; false on
// any failure (missing file, dangling link, refused access alike).
bool FileExists(const std::string& path);

// Opens path read-only ("open <path>: <reason>" on failure).
common::Result<common::Fd> OpenFile(std::string_view path);

// The whole content of path; the error of opening ("open <path>: ...") or of
// reading ("read <path>: ...").
common::Result<std::string> ReadFile(std::string_view path);

}  // namespace utils
