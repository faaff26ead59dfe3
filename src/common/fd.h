// Owner of one file descriptor: closed exactly once, when the owner goes away
// or on Close/Reset. Move-only.
#pragma once

#include <utility>

#include "common/error.h"

namespace common {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor, ignoring errors, and takes fd.
  void Reset(int fd = -1);
  // Closes the descriptor and reports the close error; no-op when empty.
  Status Close();

 private:
  int fd_ = -1;
};

// Both ends of a pipe, opened with O_CLOEXEC and the extra flags given (O_NONBLOCK).
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> MakePipe(int flags = 0);

}  // namespace common
