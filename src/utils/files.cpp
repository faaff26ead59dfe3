/*
 * Wraps a few stat and open calls: an ownership test on a status record, an inspection open that
 * asks for O_NOATIME first, a statx to stat conversion and an existence check.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace utils {

common::Result<bool> IsRootOwnedS(const struct stat* status) {
  if (status == nullptr) return common::Fail(ErrOwnerUnknown);
  return status->st_uid == 0;
}

int OpenForInspection(const std::string& path, int flags) { return OpenForInspectionAt(AT_FDCWD, path.c_str(), flags); }

int OpenForInspectionAt(int dirFd, const char* name, int flags) {
  flags |= kInspectionOpenFlags;
  const int fd = ::openat(dirFd, name, flags | O_NOATIME);
  // openat refuses O_NOATIME with EPERM when the caller neither owns the file nor holds the
  // privilege, so only that error earns a second try without it; any other failure returns at once
  // with errno intact.
  if (fd >= 0 || errno != EPERM) return fd;
  return ::openat(dirFd, name, flags);
}

struct stat StatOfStatx(const struct statx& extended) {
  struct stat s {};
  // statx splits device numbers into major and minor parts, which makedev joins into the single
  // dev_t that stat holds.
  s.st_dev = makedev(extended.stx_dev_major, extended.stx_dev_minor);
  s.st_ino = extended.stx_ino;
  s.st_mode = extended.stx_mode;
  s.st_nlink = extended.stx_nlink;
  s.st_uid = extended.stx_uid;
  s.st_gid = extended.stx_gid;
  s.st_rdev = makedev(extended.stx_rdev_major, extended.stx_rdev_minor);
  s.st_size = static_cast<off_t>(extended.stx_size);
  s.st_blksize = static_cast<blksize_t>(extended.stx_blksize);
  s.st_blocks = static_cast<blkcnt_t>(extended.stx_blocks);
  s.st_atim = {extended.stx_atime.tv_sec, extended.stx_atime.tv_nsec};
  s.st_mtim = {extended.stx_mtime.tv_sec, extended.stx_mtime.tv_nsec};
  s.st_ctim = {extended.stx_ctime.tv_sec, extended.stx_ctime.tv_nsec};
  return s;
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace utils
