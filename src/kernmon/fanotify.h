// A fanotify instance: one notification group whose marks (for the daemon,
// whole mounts) report every close after writing, and a reader task that turns
// the kernel's records into Events carrying the resolved path and the open
// file the kernel handed over.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/fd.h"
#include "kernmon/fanotify_entries.h"
#include "kernmon/fanotify_records.h"
#include "kernmon/inotify_poller.h"
#include "kernmon/instance_reader.h"
#include "kernmon/kernmon.h"

namespace kernmon {

// Where an event's descriptor is resolved to its path.
inline constexpr std::string_view kSelfFdDir = "/proc/self/fd";

// The mark type of a whole mount (FAN_MARK_MOUNT).
inline constexpr uint32_t kFanotifyMarkMount = 0x10;

// The most records one read takes. The kernel opens a descriptor for every
// record it hands over, so this bounds the descriptors in flight (one batch
// being resolved, one with the receiver): a read that runs out of descriptors
// loses its events, and a daemon's limit is often 1024.
inline constexpr size_t kFanotifyRecordsPerRead = 128;

// The path the descriptor is open on, read from its link in kSelfFdDir.
common::Result<std::string> ResolveFdPath(int fd);

class FanotifyInstance {
 public:
  ~FanotifyInstance();
  FanotifyInstance(const FanotifyInstance&) = delete;
  FanotifyInstance& operator=(const FanotifyInstance&) = delete;

  // The group's descriptor, for marks placed from a child in another mount
  // namespace; valid until Close.
  int Fd() const { return fdNumber_; }
  uint32_t MarkType() const { return markType_; }
  // What the reader knows of the kernel's queues, both groups' (InstanceReader).
  InstanceReader::Drained LastDrained() const { return reader_.LastDrained(); }

  // Unbuffered; both are closed once the reader has stopped. Each value of
  // Events holds the events of one read, in order (never none), so that a
  // read is handed over at the cost of one hand-over. Every event is a WRITE;
  // its File owns the descriptor the kernel opened (none for a record without
  // one) and the receiver closes it.
  const common::Chan<EventBatch>& Events() const { return reader_.Events(); }
  const common::Chan<common::Error>& Errors() const { return reader_.Errors(); }

  // The entry group given at creation, read first in every pass of the
  // reader: each batch of it is handed over on Entries before the events
  // read after it. Null and nil without one. Entries is unbuffered and closed
  // with the other two.
  FanotifyEntryGroup* EntryGroup() const { return entries_.get(); }
  const common::Chan<EntryBatch>& Entries() const { return entryBatches_; }

  // Marks path for close after writing, with this instance's mark type and
  // markType added. A failure is the system's error (a vanished path is
  // ENOENT) and is also written to standard error whatever the log level;
  // after Close it is "fanotify instance already closed". Safe from any task.
  common::Status Add(std::string_view path, uint32_t markType);

  // Stops the reader and waits until it has released the descriptor and
  // closed both channels. Never waits for a consumer: a batch still held by
  // the reader is dropped with its files. Safe from any task and more than
  // once; always succeeds.
  common::Status Close();

 private:
  friend common::Result<std::unique_ptr<FanotifyInstance>> NewFanotifyInstance(
      uint32_t markType, std::unique_ptr<FanotifyEntryGroup> entries);
  FanotifyInstance(common::Fd fd, FdPoller poller, uint32_t markType, std::unique_ptr<FanotifyEntryGroup> entries);

  void readEvents();
  // One pass of the reader's loop; false when the reader is to stop.
  bool stepReader();
  // Resolves the records of one read, then hands them over as one batch.
  bool handleRecords(std::span<const std::byte> buffer);
  // Reads the entry group's queue and hands what it holds over, until it is
  // found empty; full when more may be queued.
  bool handleEntries(bool& full);
  // Offers an error of a read; an overflow with what the reader knows of it.
  bool offerReadError(common::Error err);

  const uint32_t markType_;
  const int fdNumber_;

  std::mutex mu_;  // guards fd_ being closed against Add
  common::Fd fd_;

  InstanceReader reader_;
  alignas(8) std::array<std::byte, kFanotifyMetadataSize * kFanotifyRecordsPerRead> buffer_{};  // the reader's own

  const std::unique_ptr<FanotifyEntryGroup> entries_;
  common::Chan<EntryBatch> entryBatches_;
  EntryBatch entryBatch_;  // the reader's own

  std::jthread readerTask_;  // last: joined before the members above go away
};

// Opens a notification-class fanotify group whose event descriptors are
// opened read-only, and starts its reader. markType is added to every mark.
// The entry group, when given, is read by the same reader and closed with it.
common::Result<std::unique_ptr<FanotifyInstance>> NewFanotifyInstance(
    uint32_t markType, std::unique_ptr<FanotifyEntryGroup> entries = nullptr);

}  // namespace kernmon
