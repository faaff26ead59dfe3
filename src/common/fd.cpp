#include "common/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace common {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::Close() {
  if (fd_ < 0) return {};
  // close() releases the descriptor even when it reports an error; never retry it.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Fail(Error::FromErrno(errno, "close"));
  return {};
}

Result<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace common
