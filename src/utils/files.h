// File tests and the opening of users' files for inspection (whole-file
// reads are common/file.h's).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace utils {

inline constexpr common::Sentinel ErrOwnerUnknown{"unable to detect owner"};

// Whether the file of a status belongs to user id 0. status is null when no
// system stat record is known: then ErrOwnerUnknown.
common::Result<bool> IsRootOwnedS(const struct stat* status);

// Opens a user's file to read what was written into it: read-only, without
// blocking on a FIFO put in its place, without becoming a controlling
// terminal, and without touching its access time, so that an inspected file
// looks untouched and a disk is spared an inode write for each. Where the
// access time may not be left alone (another user's file, without root's
// privilege) the file is opened all the same. flags adds to these
// (O_NOFOLLOW, O_DIRECTORY). The descriptor, or -1 with errno set.
inline constexpr int kInspectionOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
int OpenForInspection(const std::string& path, int flags = 0);
// The same for name relative to the directory dirFd.
int OpenForInspectionAt(int dirFd, const char* name, int flags = 0);

// The status record that a statx record with STATX_BASIC_STATS stands for.
struct stat StatOfStatx(const struct statx& extended);

// True when the status of path can be taken, symbolic links followed; false on
// any failure (missing file, dangling link, refused access alike).
bool FileExists(const std::string& path);

}  // namespace utils
