/*
 * Builds the bytes of a FileIdentity for an open descriptor and opens such bytes again. IdentityOf
 * lays out the file system id from fstatfs, then the struct file_handle from name_to_handle_at,
 * the layout that FileIdentity::Fsid and Handle read. OpenByIdentity hands the handle part to
 * open_by_handle_at.
 */
#include "kernmon/file_handles.h"

#include <fcntl.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kernmon {

namespace {

constexpr size_t kHandleHeader = sizeof(file_handle);

}  // namespace

common::Result<uint64_t> FileSystemIdOf(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return common::Fail(common::Error::FromErrno(errno, "fstatfs"));
  uint64_t fsid = 0;
  static_assert(sizeof info.f_fsid == sizeof fsid);
  std::memcpy(&fsid, &info.f_fsid, sizeof fsid);
  return fsid;
}

common::Result<std::string> IdentityOf(int fd) {
  common::Result<uint64_t> fsid = FileSystemIdOf(fd);
  if (!fsid) return common::Fail(fsid.error());
  // Room for the largest handle, in memory aligned for struct file_handle.
  std::vector<uint64_t> storage((kHandleHeader + MAX_HANDLE_SZ + 7) / 8);
  auto* handle = reinterpret_cast<file_handle*>(storage.data());
  // handle_bytes tells the kernel how much room there is; on success it holds the handle's real
  // size, which the append below uses.
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
    return common::Fail(common::Error::FromErrno(errno, "name_to_handle_at"));
  }
  std::string identity(reinterpret_cast<const char*>(&*fsid), sizeof *fsid);
  identity.append(reinterpret_cast<const char*>(handle), kHandleHeader + handle->handle_bytes);
  return identity;
}

common::Result<common::Fd> OpenByIdentity(int mountFd, const FileIdentity& identity, int flags) {
  const std::span<const std::byte> bytes = identity.Handle();
  if (bytes.size() < kHandleHeader) return common::Fail(common::Error::New("open_by_handle_at: no handle"));
  // The reported bytes need not be aligned for the structure.
  std::vector<uint64_t> storage((bytes.size() + 7) / 8);
  std::memcpy(storage.data(), bytes.data(), bytes.size());
  common::Fd fd(::open_by_handle_at(mountFd, reinterpret_cast<file_handle*>(storage.data()), flags | O_CLOEXEC));
  if (!fd) return common::Fail(common::Error::FromErrno(errno, "open_by_handle_at"));
  return fd;
}

}  // namespace kernmon
