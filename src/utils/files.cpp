#include "utils/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace utils {

common::Result<bool> IsRootOwnedS(const struct stat* status) {
  if (status == nullptr) return common::Fail(ErrOwnerUnknown);
  return status->st_uid == 0;
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

common::Result<common::Fd> OpenFile(std::string_view path) {
  const std::string name(path);
  common::Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::Fail(common::PathError("open", path, errno));
  return fd;
}

common::Result<std::string> ReadFile(std::string_view path) {
  common::Result<common::Fd> fd = OpenFile(path);
  if (!fd) return common::Fail(fd.error());
  std::string content;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::PathError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace utils
