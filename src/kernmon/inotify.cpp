#include "kernmon/inotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "common/text.h"

namespace kernmon {

namespace {

// After a read this much smaller than the buffer the reader waits before
// reading again: the kernel queue (16384 records by default) keeps what comes
// meanwhile, and the next read takes it in one batch instead of waking the
// reader for every record. Writers pay for every wake-up of an eager reader.
constexpr size_t kSmallRead = 16 * 4096 / 2;  // half of a full read

// The largest record: the fixed part and a name of NAME_MAX bytes, padded.
constexpr size_t kLargestRecord = kInotifyRecordHeaderSize + 256;

// While the consumer is busy the reader takes up to this many events out of
// the kernel queue into memory (about 130 bytes each with the path): four
// times the kernel's default queue, so a burst that outruns the consumer for
// a while delays its files instead of losing them to an overflow.
constexpr size_t kBacklogLimit = 4 * 16384;

}  // namespace

common::Result<std::unique_ptr<InotifyInstance>> NewInotifyInstance(uint32_t flags, VanishedPaths vanished, WritesBeforeAClose writes) {
  common::Fd fd(::inotify_init1(IN_CLOEXEC));
  if (!fd) return common::Fail(common::Error::FromErrno(errno, "inotify_init1"));
  auto poller = NewFdPoller(fd.Get());
  if (!poller) return common::Fail(poller.error());
  std::unique_ptr<InotifyInstance> watcher(new InotifyInstance(std::move(fd), std::move(*poller), flags | IN_DELETE_SELF, vanished, writes));
  watcher->readerTask_ = std::jthread([w = watcher.get()] { w->readEvents(); });
  return watcher;
}

InotifyInstance::InotifyInstance(common::Fd fd, FdPoller poller, uint32_t flags, VanishedPaths vanished, WritesBeforeAClose writes)
    : flags_(flags),
      vanished_(vanished),
      writes_(writes),
      fd_(std::move(fd)),
      reader_(std::move(poller), kBacklogLimit) {}

InotifyInstance::~InotifyInstance() { (void)Close(); }

common::Status InotifyInstance::Add(std::string_view path, FinalLink link, uint32_t tag) {
  std::string cleaned = common::CleanPath(path);
  // A trailing "/" makes the kernel follow a final link to a directory,
  // IN_DONT_FOLLOW or not.
  const std::string followed = link == FinalLink::Followed && cleaned != "/" ? cleaned + "/" : std::string();
  std::lock_guard lock(mu_);
  if (reader_.Stopping() || !fd_) return common::Fail(common::Error::New("inotify instance already closed"));
  const int wd = ::inotify_add_watch(fd_.Get(), followed.empty() ? cleaned.c_str() : followed.c_str(), flags_);
  if (wd < 0) return common::Fail(common::Error::FromErrno(errno));
  paths_.Store(wd, cleaned, tag);
  return {};
}

size_t InotifyInstance::Watches() {
  std::lock_guard lock(mu_);
  return paths_.Size();
}

size_t InotifyInstance::Watches(uint32_t tag) {
  std::lock_guard lock(mu_);
  return paths_.Tagged(tag);
}

std::vector<uint32_t> InotifyInstance::Tags() {
  std::lock_guard lock(mu_);
  return paths_.Tags();
}

common::Status InotifyInstance::Close() {
  reader_.Close();
  return {};
}

void InotifyInstance::readEvents() {
  reader_.Run([this] { return stepReader(); },
              [this] {
                // Under mu_: an Add running now must not use a descriptor number that may be reused.
                std::lock_guard lock(mu_);
                (void)fd_.Close();
              });
}

bool InotifyInstance::stepReader() {
  common::Result<bool> ready = reader_.Wait();
  if (reader_.Stopping()) return false;
  if (!ready) return reader_.OfferError(std::move(ready.error()));
  if (!*ready) return reader_.OfferBatch();
  const common::WallTime before = common::WallClock::now();
  common::Result<std::optional<size_t>> read = reader_.ReadReady(fd_.Get(), buffer_);
  if (reader_.Stopping()) return false;
  if (!read) return reader_.OfferError(std::move(read.error()));
  if (!*read) return reader_.OfferBatch();
  const size_t bytes = **read;
  if (bytes < kInotifyRecordHeaderSize) return reader_.OfferError(ShortReadError(bytes));
  if (!handleRecords(std::span<const std::byte>(buffer_.data(), bytes))) return false;
  // The kernel fills a read with whole records while they fit: one that left
  // room for the largest took all there was.
  if (bytes + kLargestRecord <= kReadSize) reader_.MarkDrained(before);
  if (bytes < kSmallRead) return reader_.PauseForBatch();
  return true;
}

bool InotifyInstance::handleRecords(std::span<const std::byte> buffer) {
  InotifyRecordReader records(buffer);
  PathExistence existence;
  while (std::optional<InotifyRecord> record = records.Next()) {
    // The events before the overflow go first, so that the consumer learns of
    // the loss in its place among them.
    if (IsOverflowRecord(*record)) {
      if (!reader_.HandOverBatch() || !reader_.OfferOverflow()) return false;
      continue;
    }
    if (writes_ == WritesBeforeAClose::DropInTheSameRead && StoodForLaterInTheSameRead(*record, records)) {
      continue;
    }
    std::string path;
    {
      std::lock_guard lock(mu_);
      path = paths_.PathOf(*record);
    }
    std::optional<Event> event = EventFromRecord(*record, std::move(path), vanished_ == VanishedPaths::Drop ? &existence : nullptr);
    if (event) reader_.Batch().push_back(std::move(*event));
  }
  return reader_.OfferBatch();
}

}  // namespace kernmon
