// Opening, whole-file reads and whole writes with error texts that name the step and the
// path ("open /x: no such file or directory"), keeping errno. The one reader
// of whole files: every module reads through it.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

inline constexpr Sentinel ErrNotRegularFile{"not a regular file"};
inline constexpr Sentinel ErrFileTooLarge{"file too large"};

// The whole content of a file that someone else writes for the daemon to read
// (a configuration, a list), as ReadFile gives it, but only of a regular file
// of at most maxBytes: "read <path>: not a regular file" for anything else (a
// FIFO, a device, a directory, also behind a symbolic link), "read <path>:
// file too large (more than <maxBytes> bytes)" for a longer one, which is not
// read. It is opened without blocking, so that a FIFO cannot hold the caller
// up, and then checked through the descriptor.
Result<std::string> ReadRegularFile(std::string_view path, size_t maxBytes);

// Writes all of data to fd, retrying short and interrupted writes; the error
// is "write <path>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view path);

// Replaces the file at path with one holding data, with exactly mode (the
// umask aside), so that a reader finds the old file or the new one, never
// half of one: data go to "<path>.tmp" beside it, then renamed over path.
// The temporary name is removed first and created afresh without following a
// link, so nothing another user left there is written through. Not synced:
// after a power loss the file may be found empty or old, which suits a file
// rewritten every few seconds. On a failure the temporary file is removed;
// the error names the step ("open <path>.tmp: permission denied", "rename
// <path>.tmp: is a directory") and keeps errno.
Status ReplaceFile(std::string_view path, std::string_view data, mode_t mode);

}  // namespace common
