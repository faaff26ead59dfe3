#include "kernmon/inotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "common/text.h"

namespace kernmon {

namespace {

using namespace std::chrono_literals;

// After a read this much smaller than the buffer the reader waits before
// reading again: the kernel queue (16384 records by default) keeps what comes
// meanwhile, and the next read takes it in one batch instead of waking the
// reader for every record. Writers pay for every wake-up of an eager reader.
constexpr size_t kSmallRead = 16 * 4096 / 2;  // half of a full read
constexpr auto kBatchPause = 10ms;

}  // namespace

common::Result<std::unique_ptr<Watcher>> NewWatcher(uint32_t flags, VanishedPaths vanished) {
  common::Fd fd(::inotify_init1(IN_CLOEXEC));
  if (!fd) return common::Fail(common::Error::FromErrno(errno, "inotify_init1"));
  auto poller = NewFdPoller(fd.Get());
  if (!poller) return common::Fail(poller.error());
  std::unique_ptr<Watcher> watcher(new Watcher(std::move(fd), std::move(*poller), flags | IN_DELETE_SELF, vanished));
  watcher->reader_ = std::jthread([w = watcher.get()] { w->readEvents(); });
  return watcher;
}

Watcher::Watcher(common::Fd fd, FdPoller poller, uint32_t flags, VanishedPaths vanished)
    : flags_(flags), vanished_(vanished), fd_(std::move(fd)), poller_(std::move(poller)) {
  offerEventSelect_.Send(events_, pendingEvents_, [this](bool sent) { eventsDelivered_ = sent; })
      .Recv(done_, [this](std::optional<common::Unit>) { eventsDelivered_ = false; });
}

Watcher::~Watcher() { (void)Close(); }

common::Status Watcher::Add(std::string_view path) {
  std::string cleaned = common::CleanPath(path);
  std::lock_guard lock(mu_);
  if (stopping_.load() || !fd_) return common::Fail(common::Error::New("inotify instance already closed"));
  const int wd = ::inotify_add_watch(fd_.Get(), cleaned.c_str(), flags_);
  if (wd < 0) return common::Fail(common::Error::FromErrno(errno));
  paths_.Store(wd, cleaned);
  return {};
}

common::Status Watcher::Close() {
  if (!stopping_.exchange(true)) {
    done_.Close();
    std::lock_guard lock(pollerMu_);
    // A failed wake-up leaves nothing to do: the reader also stops at its next record.
    (void)poller_.Wake();
  }
  (void)doneResp_.Recv();
  return {};
}

void Watcher::readEvents() {
  while (stepReader()) {
  }
  {
    std::lock_guard lock(pollerMu_);
    (void)poller_.Close();
  }
  {
    // Under mu_: an Add running now must not use a descriptor number that may be reused.
    std::lock_guard lock(mu_);
    (void)fd_.Close();
  }
  events_.Close();
  errors_.Close();
  doneResp_.Close();
}

bool Watcher::stepReader() {
  if (stopping_.load()) return false;
  auto ready = poller_.Wait();
  if (!ready) return offerError(std::move(ready.error()));
  if (!*ready) return true;
  const ssize_t n = ::read(fd_.Get(), buffer_.data(), buffer_.size());
  const int readErrno = errno;
  if (n < 0 && readErrno == EINTR) return true;
  if (stopping_.load()) return false;
  if (n < 0) return offerError(common::Error::FromErrno(readErrno, "read"));
  const auto bytes = static_cast<size_t>(n);
  if (bytes < kInotifyRecordHeaderSize) return offerError(ShortReadError(bytes));
  if (!handleRecords(std::span<const std::byte>(buffer_.data(), bytes))) return false;
  if (bytes < kSmallRead) return pauseForBatch();
  return true;
}

bool Watcher::handleRecords(std::span<const std::byte> buffer) {
  InotifyRecordReader records(buffer);
  PathExistence existence;
  while (std::optional<InotifyRecord> record = records.Next()) {
    // The events before the overflow go first, so that the consumer learns of
    // the loss in its place among them.
    if (IsOverflowRecord(*record) && (!offerEvents() || !offerError(ErrEventOverflow))) return false;
    std::string path;
    {
      std::lock_guard lock(mu_);
      path = paths_.PathOf(*record);
    }
    std::optional<Event> event = EventFromRecord(*record, std::move(path), vanished_ == VanishedPaths::Drop ? &existence : nullptr);
    if (event) pendingEvents_.push_back(std::move(*event));
  }
  return offerEvents();
}

bool Watcher::pauseForBatch() {
  bool stopped = false;
  common::Timer timer(kBatchPause);
  common::Select()
      .Recv(done_, [&](std::optional<common::Unit>) { stopped = true; })
      .OnTimer(timer, [] {})
      .Wait();
  return !stopped;
}

bool Watcher::offerEvents() {
  if (pendingEvents_.empty()) return true;
  offerEventSelect_.Wait();
  pendingEvents_.clear();  // moved from when taken; dropped when Close came first
  return eventsDelivered_;
}

bool Watcher::offerError(common::Error err) {
  bool delivered = false;
  common::Select()
      .Send(errors_, err, [&](bool sent) { delivered = sent; })
      .Recv(done_, [](std::optional<common::Unit>) {})
      .Wait();
  return delivered;
}

}  // namespace kernmon
