// File tests.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace utils {

inline constexpr common::Sentinel ErrOwnerUnknown{"unable to detect owner"};

// Whether the file of a status belongs to user id 0. status is null when no
// system stat record is known: then ErrOwnerUnknown.
common::Result<bool> IsRootOwnedS(const struct stat* status);

// True when the status of path can be taken, symbolic links followed; false on
// any failure (missing file, dangling link, refused access alike).
bool FileExists(const std::string& path);

}  // namespace utils
