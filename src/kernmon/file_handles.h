// File identities of open files and the opening of an identity again: the
// file system's id and a file handle, as the entry group reports them
// (fanotify_entries.h). Opening by handle needs root's privilege and a
// descriptor on a mount of the same file system, through which the opened
// file's path is then told.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/fd.h"
#include "kernmon/fanotify_records.h"

namespace kernmon {

// The identity of the open file fd, as the bytes of a FileIdentity.
common::Result<std::string> IdentityOf(int fd);

// The file system id that identities of files on the file system of fd carry.
common::Result<uint64_t> FileSystemIdOf(int fd);

// Opens the object the identity names through mountFd, a descriptor on a
// mount of its file system, with flags (O_PATH, O_DIRECTORY...) and
// O_CLOEXEC. A removed object fails with ESTALE.
common::Result<common::Fd> OpenByIdentity(int mountFd, const FileIdentity& identity, int flags);

}  // namespace kernmon
