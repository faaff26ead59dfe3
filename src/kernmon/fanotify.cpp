#include "kernmon/fanotify.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "kernmon/inotify_records.h"

namespace kernmon {

namespace {

// After a read that did not fill the buffer the reader pauses, so that the
// next read takes a batch: the scanner only flushes once a second.
constexpr size_t kFullRead = kFanotifyMetadataSize * kFanotifyRecordsPerRead;

// Every event read holds an open descriptor of its file: the reader keeps
// none back for a busy consumer, which bounds the descriptors in flight to
// what one read takes.
constexpr size_t kBacklogLimit = 0;

// Hand-overs of entries in one pass of the reader, before it reads the
// close-after-write events.
constexpr int kEntryRoundsPerPass = 4;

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

common::Result<std::unique_ptr<FanotifyInstance>> NewFanotifyInstance(uint32_t markType,
                                                                    std::unique_ptr<FanotifyEntryGroup> entries) {
  // Event descriptors are read-only and, like every descriptor of the daemon,
  // not inherited by the children it starts; reading through them leaves the
  // files' access times alone. The group does not block: with an entry group
  // the reader wakes for either and reads both.
  common::Fd fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_NOATIME));
  if (!fd) return common::Fail(common::Error::FromErrno(errno, "fanotify_init"));
  auto poller = NewFdPoller(fd.Get());
  if (!poller) return common::Fail(poller.error());
  if (entries) {
    if (common::Status watched = poller->Watch(entries->Fd()); !watched) return common::Fail(watched.error());
  }
  std::unique_ptr<FanotifyInstance> watcher(
      new FanotifyInstance(std::move(fd), std::move(*poller), markType, std::move(entries)));
  watcher->readerTask_ = std::jthread([w = watcher.get()] { w->readEvents(); });
  return watcher;
}

FanotifyInstance::FanotifyInstance(common::Fd fd, FdPoller poller, uint32_t markType,
                                   std::unique_ptr<FanotifyEntryGroup> entries)
    : markType_(markType),
      fdNumber_(fd.Get()),
      fd_(std::move(fd)),
      reader_(std::move(poller), kBacklogLimit),
      entries_(std::move(entries)),
      entryBatches_(entries_ ? common::Chan<EntryBatch>() : common::Chan<EntryBatch>::Nil()) {}

FanotifyInstance::~FanotifyInstance() { (void)Close(); }

common::Status FanotifyInstance::Add(std::string_view path, uint32_t markType) {
  const std::string target(path);
  const unsigned int flags = FAN_MARK_ADD | markType_ | markType;
  std::lock_guard lock(mu_);
  if (reader_.Stopping() || !fd_) return common::Fail(common::Error::New("fanotify instance already closed"));
  if (::fanotify_mark(fd_.Get(), flags, FAN_CLOSE_WRITE, AT_FDCWD, target.c_str()) != 0) {
    const int err = errno;
    fmt::print(stderr, "{}fanotify_mark({}, {}|{}|{}={}, FAN_CLOSE_WRITE, AT_FDCWD, {}) failed: {}\n",
               common::LocalTimestamp(), fd_.Get(), "FAN_MARK_ADD", markType_, markType, flags, target,
               common::ErrnoText(err));
    return common::Fail(common::Error::FromErrno(err));
  }
  return {};
}

common::Status FanotifyInstance::Close() {
  reader_.Close();
  return {};
}

void FanotifyInstance::readEvents() {
  reader_.Run([this] { return stepReader(); },
              [this] {
                {
                  // Under mu_: an Add running now must not use a descriptor number that may be reused.
                  std::lock_guard lock(mu_);
                  (void)fd_.Close();
                }
                if (entries_) {
                  entries_->Close();
                  entryBatches_.Close();
                }
              });
}

bool FanotifyInstance::stepReader() {
  common::Result<bool> ready = reader_.Wait();
  if (reader_.Stopping()) return false;
  if (!ready) return reader_.OfferError(std::move(ready.error()));
  if (!*ready) return true;
  const common::WallTime before = common::WallClock::now();
  // The entries first: an entry created or moved in before a file was closed
  // after writing reaches the consumer before that file does.
  bool entriesFull = false;
  if (entries_ && !handleEntries(entriesFull)) return false;
  common::Result<std::optional<size_t>> read = reader_.ReadReady(fd_.Get(), buffer_);
  if (reader_.Stopping()) {
    if (read && *read) {
      // What was read holds open descriptors that nobody will take.
      FanotifyRecordReader records(std::span<const std::byte>(buffer_.data(), **read));
      closeRemaining(records);
    }
    return false;
  }
  if (!read) return reader_.OfferError(std::move(read.error()));
  const size_t bytes = read->value_or(0);
  if (*read) {
    if (bytes < kFanotifyMetadataSize) return reader_.OfferError(ShortReadError(bytes));
    if (!handleRecords(std::span<const std::byte>(buffer_.data(), bytes))) return false;
  }
  if (bytes < kFullRead && !entriesFull) {
    // Both queues gave less than a full read: they held no more.
    reader_.MarkDrained(before);
    return reader_.PauseForBatch();
  }
  return true;
}

bool FanotifyInstance::offerReadError(common::Error err) {
  if (common::Is(err, ErrEventOverflow)) return reader_.OfferOverflow();
  return reader_.OfferError(std::move(err));
}

bool FanotifyInstance::handleEntries(bool& full) {
  const auto offerError = [this](common::Error err) { return offerReadError(std::move(err)); };
  // What was queued while the consumer took a batch is read again before the
  // close-after-write events are, a few times at most so that a stream of
  // entries does not keep them waiting.
  for (int round = 0; round < kEntryRoundsPerPass; ++round) {
    entryBatch_.clear();
    if (!entries_->ReadQueued(entryBatch_, full, offerError)) return false;
    if (entryBatch_.empty()) return true;
    if (!reader_.HandOver(entryBatches_, entryBatch_)) return false;
  }
  return true;
}

bool FanotifyInstance::handleRecords(std::span<const std::byte> buffer) {
  EventBatch& batch = reader_.Batch();
  batch.reserve(kFanotifyRecordsPerRead);
  FanotifyRecordReader records(buffer);
  while (std::optional<FanotifyRecord> record = records.Next()) {
    common::Fd file(record->fd);
    bool open = true;
    std::string path;
    if (IsOverflowRecord(*record)) {
      // No file: the events before it go first, so that the consumer learns
      // of the loss in its place among them.
      open = reader_.HandOverBatch() && reader_.OfferOverflow();
      if (open) continue;
    } else if (common::Result<std::string> resolved = ResolveFdPath(record->fd); resolved) {
      path = std::move(*resolved);
    } else {
      open = reader_.OfferError(std::move(resolved.error()));
    }
    if (!open) {
      batch.clear();  // their files close with them
      closeRemaining(records);
      return false;
    }
    batch.push_back(Event{std::move(path), Op::Write, std::move(file)});
  }
  if (!reader_.OfferBatch()) return false;
  if (std::optional<common::Error> malformed = records.Malformed()) return reader_.OfferError(std::move(*malformed));
  return true;
}

}  // namespace kernmon
