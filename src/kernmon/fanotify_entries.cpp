#include "kernmon/fanotify_entries.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace kernmon {

namespace {

constexpr uint64_t kEntryMask = FAN_CREATE | FAN_MOVED_TO | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ONDIR;

// Reads of one pass: what a burst queued meanwhile, bounded so that the
// close-after-write events wait for it no longer than that.
constexpr int kReadsPerPass = 8;

// Larger than any record: a file handle of 128 bytes twice and a name.
constexpr size_t kLargestRecord = 1024;

}  // namespace

EntryEvent MakeEntryEvent(const EntryRecord& record) {
  EntryEvent event;
  if ((record.mask & FAN_CREATE) != 0) event.Op |= Op::Create;
  if ((record.mask & FAN_MOVED_TO) != 0) event.Op |= Op::Move;
  if ((record.mask & FAN_CLOSE_WRITE) != 0) event.Op |= Op::Write;
  if ((record.mask & FAN_MODIFY) != 0) event.Op |= Op::Modify;
  if ((record.mask & FAN_ONDIR) != 0) event.Op |= Op::IsDir;
  const auto* directory = reinterpret_cast<const char*>(record.directory.bytes.data());
  const auto* target = reinterpret_cast<const char*>(record.target.bytes.data());
  event.Key.reserve(record.directory.bytes.size() + record.target.bytes.size() + record.name.size());
  event.Key.append(directory, record.directory.bytes.size());
  event.Key.append(target, record.target.bytes.size());
  event.Key.append(record.name);
  event.DirectorySize = static_cast<uint16_t>(record.directory.bytes.size());
  event.TargetSize = static_cast<uint16_t>(record.target.bytes.size());
  return event;
}

common::Result<std::unique_ptr<FanotifyEntryGroup>> NewFanotifyEntryGroup() {
  // The entries' own identities keep the kernel from merging the events of
  // two files that had the same name one after the other; older kernels
  // report the directory and the name only.
  constexpr unsigned int kClass = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK;
  int fd = ::fanotify_init(kClass | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == EINVAL) fd = ::fanotify_init(kClass | FAN_REPORT_DFID_NAME, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "fanotify_init"));
  return std::unique_ptr<FanotifyEntryGroup>(new FanotifyEntryGroup(common::Fd(fd)));
}

common::Status FanotifyEntryGroup::Add(std::string_view path) {
  const std::string target(path);
  std::lock_guard lock(mu_);
  if (!fd_) return common::Fail(common::Error::New("fanotify instance already closed"));
  if (::fanotify_mark(fd_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEntryMask, AT_FDCWD, target.c_str()) != 0) {
    return common::Fail(common::Error::FromErrno(errno));
  }
  return {};
}

void FanotifyEntryGroup::Close() {
  std::lock_guard lock(mu_);
  (void)fd_.Close();
}

bool FanotifyEntryGroup::ReadQueued(EntryBatch& batch, bool& full,
                                    const std::function<bool(common::Error)>& offerError) {
  full = false;
  for (int read = 0; read < kReadsPerPass; ++read) {
    const ssize_t n = ::read(fdNumber_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EAGAIN) return true;
      if (errno == EINTR) continue;
      return offerError(common::Error::FromErrno(errno, "read"));
    }
    const auto bytes = static_cast<size_t>(n);
    FanotifyRecordReader records(std::span<const std::byte>(buffer_.data(), bytes));
    while (std::optional<FanotifyRecord> record = records.Next()) {
      if (IsOverflowRecord(*record)) {
        if (!offerError(ErrEventOverflow)) return false;
        continue;
      }
      common::Result<EntryRecord> entry = DecodeEntryRecord(*record);
      if (!entry) {
        if (!offerError(std::move(entry.error()))) return false;
        continue;
      }
      if (entry->directory.bytes.empty()) continue;  // nothing to name it by
      batch.push_back(MakeEntryEvent(*entry));
    }
    if (std::optional<common::Error> malformed = records.Malformed()) {
      if (!offerError(std::move(*malformed))) return false;
    }
    // A read that left room for another record emptied the queue.
    full = bytes + kLargestRecord > buffer_.size();
    if (!full) return true;
  }
  return true;
}

}  // namespace kernmon
