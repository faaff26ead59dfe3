// The reader of the facility's kernel interface: takes the pending records of
// its "events" file pass after pass, hands each pass's events over as one
// batch and acknowledges them through "flush"; beside it, a detector that
// reports the facility's userspace package being installed (the direct form
// is not used then).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/fd.h"
#include "filechange/kernel_api.h"
#include "filechange/userspace.h"

namespace filechange {

// The most bytes one pass reads; a read of at least half of it means a
// backlog, and the next pass follows without a pause.
inline constexpr size_t kReadBufferSize = 40960;
// The events one pass is expected to hold; a new list is reserved for them.
inline constexpr size_t kEventsPerPass = 512;
// The batches given back that are kept for later passes: one being filled,
// one with the consumer and one in between keep the reader going.
inline constexpr size_t kSpareBatches = 2;
// How often the detector looks for the helper tool.
inline constexpr std::chrono::seconds kPackageCheckInterval{60};

// The error the detector sends once the helper tool exists.
inline constexpr common::Sentinel ErrPackageInstalled{"FC API userspace package got installed"};

class RecordReader {
 public:
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The events of one pass, in the facility's order. Unbuffered: a pass's
  // records are acknowledged only once the consumer has taken its batch. One
  // hand-over per pass rather than per event keeps the reader's cost near
  // that of the parse itself.
  common::Chan<std::vector<Record>> Events() const { return events_; }
  // Gives a batch taken from Events back once its events are done with, for
  // a later pass to fill: its events' paths keep their room, so a consumer
  // that gives every batch back lets the reader run without allocating (and
  // without freeing on the consumer's task what the reader's allocated).
  // Optional; safe from any task.
  void Recycle(std::vector<Record> batch);
  // The reader's failures and the detector's ErrPackageInstalled.
  common::Chan<common::Error> Errors() const { return errors_; }
  const ControlFiles& Controls() const { return controls_; }
  // The records passed over because their Id cannot be read, each counted
  // (and reported on Errors) once however many passes read it again: it stays
  // in "events" until a record behind it is acknowledged.
  uint64_t SkippedRecords() const { return skippedRecords_.load(std::memory_order_relaxed); }

  // Ends the reader at its next check (between passes, after a read, or in a
  // delivery or pause under way) and the detector; when it returns, Events and
  // Errors are closed. Always succeeds; a second call does nothing.
  common::Status Close();
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend common::Result<std::unique_ptr<RecordReader>> NewRecordReader(std::chrono::milliseconds timeToSleep, const Host& host,
                                                              std::chrono::milliseconds packageCheckInterval);
  RecordReader(common::Fd fd, ControlFiles controls, std::chrono::milliseconds timeToSleep);

  void readEvents();
  // Reports the records of this pass's skipped_ that the last pass did not skip.
  void reportSkipped();
  // Makes parsed_, emptied by the last hand-over, a batch given back or a new one.
  void nextBatch();
  void detectPackage(std::string helperTool, std::chrono::milliseconds interval);
  // Both wait until the value (deliver's: parsed_) is taken; false when Close came first.
  bool deliver();
  bool report(common::Error error);
  // False when Close came during the pause.
  bool pause();

  common::Fd fd_;  // the open "events" file
  const ControlFiles controls_;
  common::Chan<common::Unit> done_;  // closed by Close
  common::Chan<std::vector<Record>> events_;
  common::Chan<common::Error> errors_;
  const std::chrono::milliseconds timeToSleep_;

  // Allocated once, reused by every pass.
  std::unique_ptr<char[]> readBuffer_;
  // The batch being filled; handed over, it is replaced by a spare one or
  // made anew.
  std::vector<Record> parsed_;
  std::vector<std::string_view> skipped_;  // into readBuffer_, this pass's
  std::set<std::string, std::less<>> skippedBefore_;  // the records the last pass skipped
  std::atomic<uint64_t> skippedRecords_{0};
  common::Select deliverBatch_;  // built once: hands parsed_ over unless Close comes first
  bool delivered_ = false;
  std::mutex spareMutex_;
  std::vector<std::vector<Record>> spare_;  // batches given back, at most kSpareBatches

  std::atomic<bool> closed_{false};
  std::mutex closeMutex_;  // a second Close waits until the first has ended the tasks
  std::jthread reader_;
  std::jthread detector_;
};

// Opens the facility's "events" file read-only (an open failure is returned
// as it is) and starts the reader, which pauses timeToSleep after a short
// read, and the detector, which looks for the helper tool every
// packageCheckInterval. From now on the facility's records are taken and
// acknowledged, whether or not recording is enabled.
common::Result<std::unique_ptr<RecordReader>> NewRecordReader(std::chrono::milliseconds timeToSleep, const Host& host = {},
                                                    std::chrono::milliseconds packageCheckInterval = kPackageCheckInterval);

}  // namespace filechange
