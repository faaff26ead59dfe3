#include "kernmon/fanotify.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "kernmon/inotify_records.h"

namespace kernmon {

namespace {

using namespace std::chrono_literals;

// After a read that did not fill the buffer the reader waits before reading
// again, as the inotify reader does after a small one: the kernel queue (16384
// records by default) keeps what comes meanwhile and the next read takes it in
// one batch. Every wake-up of an eager reader costs the writers too, and the
// scanner only flushes once a second.
constexpr size_t kFullRead = kFanotifyMetadataSize * kFanotifyRecordsPerRead;
constexpr auto kBatchPause = 10ms;

// Closes the descriptors of the records not yet handed over.
void closeRemaining(FanotifyRecordReader& records) {
  while (std::optional<FanotifyRecord> record = records.Next()) {
    if (record->fd >= 0) ::close(record->fd);
  }
}

}  // namespace

common::Result<std::string> ResolveFdPath(int fd) {
  const std::string link = fmt::format("{}/{}", kSelfFdDir, fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return common::Fail(common::PathError("readlink", link, errno));
  if (static_cast<size_t>(n) == sizeof target) return common::Fail(common::PathError("readlink", link, ENAMETOOLONG));
  return std::string(target, static_cast<size_t>(n));
}

common::Result<std::unique_ptr<FanotifyWatcher>> NewFanotifyWatcher(uint32_t markType) {
  // Event descriptors are read-only and, like every descriptor of the daemon,
  // not inherited by the children it starts.
  common::Fd fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  if (!fd) return common::Fail(common::Error::FromErrno(errno, "fanotify_init"));
  auto poller = NewFdPoller(fd.Get());
  if (!poller) return common::Fail(poller.error());
  std::unique_ptr<FanotifyWatcher> watcher(new FanotifyWatcher(std::move(fd), std::move(*poller), markType));
  watcher->reader_ = std::jthread([w = watcher.get()] { w->readEvents(); });
  return watcher;
}

FanotifyWatcher::FanotifyWatcher(common::Fd fd, FdPoller poller, uint32_t markType)
    : markType_(markType), fdNumber_(fd.Get()), fd_(std::move(fd)), poller_(std::move(poller)) {
  offerBatchSelect_.Send(events_, batch_, [this](bool sent) { batchDelivered_ = sent; })
      .Recv(done_, [this](std::optional<common::Unit>) { batchDelivered_ = false; });
}

FanotifyWatcher::~FanotifyWatcher() { (void)Close(); }

common::Status FanotifyWatcher::Add(std::string_view path, uint32_t markType) {
  const std::string target(path);
  const unsigned int flags = FAN_MARK_ADD | markType_ | markType;
  std::lock_guard lock(mu_);
  if (stopping_.load() || !fd_) return common::Fail(common::Error::New("fanotify instance already closed"));
  if (::fanotify_mark(fd_.Get(), flags, FAN_CLOSE_WRITE, AT_FDCWD, target.c_str()) != 0) {
    const int err = errno;
    fmt::print(stderr, "{}fanotify_mark({}, {}|{}|{}={}, FAN_CLOSE_WRITE, AT_FDCWD, {}) failed: {}\n",
               common::LocalTimestamp(), fd_.Get(), "FAN_MARK_ADD", markType_, markType, flags, target,
               common::ErrnoText(err));
    return common::Fail(common::Error::FromErrno(err));
  }
  return {};
}

common::Status FanotifyWatcher::Close() {
  if (!stopping_.exchange(true)) {
    done_.Close();
    std::lock_guard lock(pollerMu_);
    // A failed wake-up leaves nothing to do: the reader also stops at its next record.
    (void)poller_.Wake();
  }
  (void)doneResp_.Recv();
  return {};
}

void FanotifyWatcher::readEvents() {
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
  batch_.clear();
  events_.Close();
  errors_.Close();
  doneResp_.Close();
}

bool FanotifyWatcher::stepReader() {
  if (stopping_.load()) return false;
  auto ready = poller_.Wait();
  if (!ready) return offerError(std::move(ready.error()));
  if (!*ready) return true;
  const ssize_t n = ::read(fd_.Get(), buffer_.data(), buffer_.size());
  const int readErrno = errno;
  if (n < 0 && readErrno == EINTR) return true;
  const auto bytes = static_cast<size_t>(n < 0 ? 0 : n);
  if (stopping_.load()) {
    // What was read holds open descriptors that nobody will take.
    FanotifyRecordReader records(std::span<const std::byte>(buffer_.data(), bytes));
    closeRemaining(records);
    return false;
  }
  if (n < 0) return offerError(common::Error::FromErrno(readErrno, "read"));
  if (bytes < kFanotifyMetadataSize) return offerError(ShortReadError(bytes));
  if (!handleRecords(std::span<const std::byte>(buffer_.data(), bytes))) return false;
  if (bytes < kFullRead) return pauseForBatch();
  return true;
}

bool FanotifyWatcher::handleRecords(std::span<const std::byte> buffer) {
  batch_.reserve(kFanotifyRecordsPerRead);
  FanotifyRecordReader records(buffer);
  while (std::optional<FanotifyRecord> record = records.Next()) {
    common::Fd file(record->fd);
    bool open = true;
    if (IsOverflowRecord(*record)) open = offerError(ErrEventOverflow);
    std::string path;
    if (open) {
      common::Result<std::string> resolved = ResolveFdPath(record->fd);
      if (resolved) {
        path = std::move(*resolved);
      } else {
        open = offerError(std::move(resolved.error()));
      }
    }
    if (!open) {
      batch_.clear();  // their files close with them
      closeRemaining(records);
      return false;
    }
    batch_.push_back(Event{std::move(path), Op::Write, std::move(file)});
  }
  if (!batch_.empty() && !offerBatch()) return false;
  if (std::optional<common::Error> malformed = records.Malformed()) return offerError(std::move(*malformed));
  return true;
}

bool FanotifyWatcher::pauseForBatch() {
  bool stopped = false;
  common::Timer timer(kBatchPause);
  common::Select()
      .Recv(done_, [&](std::optional<common::Unit>) { stopped = true; })
      .OnTimer(timer, [] {})
      .Wait();
  return !stopped;
}

bool FanotifyWatcher::offerBatch() {
  offerBatchSelect_.Wait();
  // Taken, batch_ is left empty; not taken, the files go with it.
  batch_.clear();
  return batchDelivered_;
}

bool FanotifyWatcher::offerError(common::Error err) {
  bool delivered = false;
  common::Select()
      .Send(errors_, err, [&](bool sent) { delivered = sent; })
      .Recv(done_, [](std::optional<common::Unit>) {})
      .Wait();
  return delivered;
}

}  // namespace kernmon
