// Waits until a kernel notification descriptor is readable, or until another
// task wakes the waiter through a pipe registered in the same epoll set.
#pragma once

#include "common/error.h"
#include "common/fd.h"

namespace kernmon {

class FdPoller {
 public:
  FdPoller() = default;
  FdPoller(FdPoller&&) noexcept = default;
  FdPoller& operator=(FdPoller&&) noexcept = default;

  // Blocks without a time-out. True when the watched descriptor is ready
  // (readable, hung up or in error); false after a mere wake-up.
  common::Result<bool> Wait();
  // Interrupts a Wait in another task. A wake-up already pending counts as done.
  common::Status Wake();
  // Closes the pipe's write end, its read end and the epoll descriptor; the
  // watched descriptor is left alone. Gives the failure of the last close that failed.
  common::Status Close();

 private:
  friend common::Result<FdPoller> NewFdPoller(int fd);
  common::Status clearWake();

  int fd_ = -1;  // watched, not owned
  common::Fd epfd_;
  common::Pipe pipe_;
};

common::Result<FdPoller> NewFdPoller(int fd);

}  // namespace kernmon
