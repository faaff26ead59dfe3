// What the inotify and fanotify instances share: the reader task's channels,
// its wait on the instance's descriptor, its pauses and hand-overs, what it
// knows of the kernel's queue (the last moment it found it empty, and how
// many hand-overs hold what was queued before), and a Close that wakes it
// from any task and waits until it has let go of everything.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/wall_time.h"
#include "kernmon/inotify_poller.h"
#include "kernmon/kernmon.h"

namespace kernmon {

using EventBatch = std::vector<Event>;

class InstanceReader {
 public:
  // backlogLimit: how many events the batch may gather while the consumer
  // is busy before the reader waits for it (0: it always waits).
  InstanceReader(FdPoller poller, size_t backlogLimit);
  InstanceReader(const InstanceReader&) = delete;
  InstanceReader& operator=(const InstanceReader&) = delete;

  // Both unbuffered; closed once the reader has stopped.
  const common::Chan<EventBatch>& Events() const { return events_; }
  const common::Chan<common::Error>& Errors() const { return errors_; }

  // Whether Close has begun.
  bool Stopping() const { return stopping_.load(); }

  // On the reader task: calls step until it gives false or Close begins,
  // then closes the poller, calls release (which lets go of the instance's
  // descriptor), drops a batch not handed over, closes both channels and
  // lets Close return.
  void Run(const std::function<bool()>& step, const std::function<void()>& release);

  // Stops the reader and waits until Run has finished. Never waits for a
  // consumer. Safe from any task and more than once.
  void Close();

  // Waits until a descriptor is readable: true then; false after a mere
  // wake-up, or once the batch pause has gone by while a batch waits for the
  // consumer (OfferBatch then offers it again), or once an idle look found
  // nothing queued.
  common::Result<bool> Wait();
  // Reads into buffer: the bytes read, or nullopt when nothing is there
  // (the descriptor not blocking) or the read was interrupted.
  common::Result<std::optional<size_t>> ReadReady(int fd, std::span<std::byte> buffer);

  // Waits briefly after a read that did not fill the buffer, so that the
  // next read takes a batch: the kernel queue keeps what comes meanwhile, and
  // every wake-up of an eager reader costs the writers too. False when Close
  // came meanwhile.
  bool PauseForBatch();

  // The batch being filled. HandOverBatch hands it over whole, waiting for
  // the consumer unless Close comes first, and leaves it empty. OfferBatch
  // does the same, except that while the consumer is busy and the batch holds
  // fewer events than the backlog limit, it keeps the batch for the next
  // reads to add to: the kernel queue is emptied into memory instead of
  // overflowing during a burst the consumer cannot follow. False when the
  // batch was not taken: its events, and the files they hold, are dropped.
  EventBatch& Batch() { return batch_; }
  bool HandOverBatch();
  bool OfferBatch();

  // Hands an error over, unless Close comes first; false then.
  bool OfferError(common::Error err);
  // Offers the queue's overflow (QueueOverflowError), with the last moment
  // before it that the queue was found empty.
  bool OfferOverflow();
  // Hands a value over on a channel of the instance's own, the same way.
  template <class T>
  bool HandOver(const common::Chan<T>& channel, T& value) {
    return counted(common::SendUnless(done_, channel, value));
  }

  // What the reader knows of the kernel's queue: every event the kernel
  // queued before `before` is in the first `handOvers` values handed over,
  // on any of the instance's channels. The reader learns it from reads that
  // empty the queue and from waits that find nothing queued (an idle reader
  // looks every kIdleLook). Safe from any task.
  struct Drained {
    uint64_t handOvers = 0;
    common::WallTime before;
  };
  static constexpr std::chrono::seconds kIdleLook{1};
  Drained LastDrained() const;
  // On the reader task, once the records of a read begun at `before` are
  // handled: that read emptied the queue.
  void MarkDrained(common::WallTime before);

 private:
  common::Chan<EventBatch> events_;
  common::Chan<common::Error> errors_;
  common::Chan<common::Unit> done_;      // closed by Close
  common::Chan<common::Unit> doneResp_;  // closed by Run as its last act
  std::atomic<bool> stopping_{false};

  std::mutex pollerMu_;  // keeps a wake-up from racing the reader's close of the poller
  FdPoller poller_;

  // Counts a hand-over that took place; gives whether it did.
  bool counted(bool delivered);
  // Tells LastDrained what the reader knows, once nothing read is held back.
  void publishDrained();

  const size_t backlogLimit_;
  EventBatch batch_;
  uint64_t handOvers_ = 0;           // the reader's own
  common::WallTime drainedBefore_;   // the reader's own: the last moment the queue was found empty
  mutable std::mutex drainedMu_;     // guards drained_
  Drained drained_;
  bool batchDelivered_ = false;
  common::Select handOverBatch_;
  common::Select offerBatch_;  // the same without waiting
};

}  // namespace kernmon
