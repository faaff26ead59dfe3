/*
 * Lets a reader block on a notification descriptor yet be woken by another task. One epoll set
 * holds the watched descriptor, an optional second one added by Watch, and the read end of a
 * non-blocking pipe. Wake writes a byte to the pipe; Wait then drains the pipe and reports false
 * unless a watched descriptor was ready too.
 */
#include "kernmon/inotify_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

namespace kernmon {

namespace {

common::Status addForInput(int epfd, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event) != 0) return common::Fail(common::Error::FromErrno(errno, "epoll_ctl"));
  return {};
}

}  // namespace

common::Result<FdPoller> NewFdPoller(int fd) {
  FdPoller poller;
  poller.fd_ = fd;
  poller.epfd_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!poller.epfd_) return common::Fail(common::Error::FromErrno(errno, "epoll_create1"));
  auto pipe = common::MakePipe(O_NONBLOCK);
  if (!pipe) return common::Fail(pipe.error());
  poller.pipe_ = std::move(*pipe);
  if (auto st = addForInput(poller.epfd_.Get(), fd); !st) return common::Fail(st.error());
  if (auto st = addForInput(poller.epfd_.Get(), poller.pipe_.read.Get()); !st) return common::Fail(st.error());
  return poller;
}

common::Result<bool> FdPoller::Wait(std::optional<std::chrono::milliseconds> timeout) {
  // One slot more than can be registered, so that a surplus shows.
  epoll_event events[7];
  // Without a time-out the wait has no end; a signal restarts the wait with the whole time-out
  // again.
  const int timeoutMs = timeout ? static_cast<int>(timeout->count()) : -1;
  int n = 0;
  for (;;) {
    n = ::epoll_wait(epfd_.Get(), events, 7, timeoutMs);
    if (n > 0) break;
    if (n == 0) return false;
    if (errno != EINTR) return common::Fail(common::Error::FromErrno(errno, "epoll_wait"));
  }
  if (n > 6) return common::Fail(common::Error::New("epoll_wait returned more events than I know what to do with"));
  bool ready = false;
  for (int i = 0; i < n; ++i) {
    const uint32_t flags = events[i].events;
    if (events[i].data.fd == fd_ || (other_ >= 0 && events[i].data.fd == other_)) {
      // Hang-up and error are reported as ready, leaving the read that follows to meet the
      // failure.
      if ((flags & (EPOLLHUP | EPOLLERR | EPOLLIN)) != 0) ready = true;
    } else if (events[i].data.fd == pipe_.read.Get()) {
      if ((flags & EPOLLERR) != 0) return common::Fail(common::Error::New("Error on the pipe descriptor."));
      if ((flags & EPOLLIN) != 0) {
        if (auto st = clearWake(); !st) return common::Fail(st.error());
      }
    }
  }
  return ready;
}

common::Status FdPoller::Watch(int fd) {
  if (auto st = addForInput(epfd_.Get(), fd); !st) return st;
  other_ = fd;
  return {};
}

common::Status FdPoller::Wake() {
  const char zero = 0;
  // A full pipe gives EAGAIN, which is not reported because a byte already pending wakes the
  // waiter anyway.
  if (::write(pipe_.write.Get(), &zero, 1) < 0 && errno != EAGAIN) {
    return common::Fail(common::Error::FromErrno(errno, "write"));
  }
  return {};
}

common::Status FdPoller::clearWake() {
  // Several wake-ups may be pending; one read of up to 100 bytes takes them all.
  char buffer[100];
  // More than 100 pending bytes keep the pipe readable, so the next Wait simply returns false once
  // more.
  if (::read(pipe_.read.Get(), buffer, sizeof buffer) < 0 && errno != EAGAIN) {
    return common::Fail(common::Error::FromErrno(errno, "read"));
  }
  return {};
}

common::Status FdPoller::Close() {
  common::Status result;
  // Each descriptor is closed even when an earlier close failed; the watched ones are left open.
  for (common::Fd* fd : {&pipe_.write, &pipe_.read, &epfd_}) {
    if (auto st = fd->Close(); !st) result = st;
  }
  return result;
}

}  // namespace kernmon
