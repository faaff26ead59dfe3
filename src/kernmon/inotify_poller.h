// Waits until a kernel notification descriptor is readable, or until another
// task wakes the waiter through a pipe registered in the same epoll set.
#pragma once

#include <chrono>
#include <optional>

#include "common/error.h"
#include "common/fd.h"

namespace kernmon {

class FdPoller {
 public:
  FdPoller() = default;
  FdPoller(FdPoller&&) noexcept = default;
  FdPoller& operator=(FdPoller&&) noexcept = default;

  // Blocks until the watched descriptor is ready (readable, hung up or in
  // error): true then. False after a mere wake-up or once the time-out, if
  // one is given, has passed.
  common::Result<bool> Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Interrupts a Wait in another task. A wake-up already pending counts as done.
  common::Status Wake();
  // Watches a second descriptor beside the first: Wait is ready when either
  // is. It is not owned either. Called before the first Wait.
  common::Status Watch(int fd);
  // Closes the pipe's write end, its read end and the epoll descriptor; the
  // watched descriptor is left alone. Gives the failure of the last close that failed.
  common::Status Close();

 private:
  friend common::Result<FdPoller> NewFdPoller(int fd);
  common::Status clearWake();

  int fd_ = -1;     // watched, not owned
  int other_ = -1;  // the second one watched, if any
  common::Fd epfd_;
  common::Pipe pipe_;
};

common::Result<FdPoller> NewFdPoller(int fd);

}  // namespace kernmon
