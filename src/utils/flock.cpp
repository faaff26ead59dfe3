#include "utils/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace utils {
namespace {

// Whether fd is still the file at path. Unlock deletes the lock file, so a
// waiter that was blocked on the old file may get its lock only after the path
// names a new file (or none): that lock excludes nobody.
bool StillAtPath(const common::Fd& fd, const std::string& path) {
  struct stat held {}, current {};
  if (::fstat(fd.Get(), &held) < 0 || ::stat(path.c_str(), &current) < 0) return false;
  return held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

}  // namespace

common::Status Flock::LockWith(int operation) {
  if (locked_) return {};
  for (;;) {
    if (!fd_) {
      fd_.Reset(::open(path_.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600));
      if (!fd_) return common::Fail(common::PathError("open", path_, errno));
    }
    int result;
    while ((result = ::flock(fd_.Get(), operation)) < 0 && errno == EINTR) {
    }
    if (result < 0) {
      if (errno == EWOULDBLOCK) return common::Fail(common::Errorf("file {} is already locked", path_));
      return common::Fail(common::PathError("flock", path_, errno));
    }
    if (StillAtPath(fd_, path_)) break;
    fd_.Reset();  // the file was deleted under us: lock the one at the path now
  }
  locked_ = true;
  return {};
}

common::Status Flock::Lock() { return LockWith(LOCK_EX); }

common::Status Flock::TryLock() { return LockWith(LOCK_EX | LOCK_NB); }

common::Status Flock::Unlock() {
  // The file goes before the lock does: a waiter woken by the release then
  // finds the path gone or new and locks that, so no two holders overlap.
  std::optional<common::Error> first;
  if (::unlink(path_.c_str()) < 0) first = common::PathError("remove", path_, errno);
  if (fd_) {
    if (locked_ && ::flock(fd_.Get(), LOCK_UN) < 0 && !first) first = common::PathError("flock", path_, errno);
    if (common::Status closed = fd_.Close(); !closed && !first) first = closed.error();
  }
  locked_ = false;
  if (first) return common::Fail(*first);
  return {};
}

}  // namespace utils
