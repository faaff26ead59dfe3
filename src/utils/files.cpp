#include "utils/files.h"

#include <fcntl.h>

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
  if (fd >= 0 || errno != EPERM) return fd;
  return ::openat(dirFd, name, flags);
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace utils
