#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

Result<Fd> OpenFile(std::string_view path) {
  const std::string name(path);
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(PathError("open", path, errno));
  return fd;
}

Result<std::string> ReadFile(std::string_view path) {
  Result<Fd> fd = OpenFile(path);
  if (!fd) return Fail(fd.error());
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace common
