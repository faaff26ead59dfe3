// Several watchers run as one: their events and errors merged onto one pair of
// channels by forwarder tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "watcher/watcher.h"

namespace watcher {

// The forwarder tasks of merged channels: counts those still running and joins
// them. Each forwarder ends when its input channel is closed.
class Forwarders {
 public:
  Forwarders() = default;
  Forwarders(const Forwarders&) = delete;
  Forwarders& operator=(const Forwarders&) = delete;
  // Joins every forwarder: their inputs must be closed by then.
  ~Forwarders() { Wait(); }

  // Blocks until every forwarder started so far has ended.
  void Wait();
  size_t Running() const;

 private:
  template <class T>
  friend common::Chan<T> Merge(Forwarders& forwarders, std::vector<common::Chan<T>> inputs,
                               common::Chan<common::Unit> discard, std::function<bool(size_t, T&)> passing);
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;
  std::vector<std::jthread> tasks_;
};

// A new unbuffered channel fed by one forwarder per input, each copying its
// input's values unchanged and in order. The count of forwarders is raised by
// the number of inputs before the first starts; each lowers it when its input
// is closed. The output is never closed here: its owner closes it once Wait
// returned. Once discard is closed the forwarders drop what they receive
// instead of delivering it (for a merged channel nobody reads any more). The
// seen marks of the event inputs are merged into one (the earliest of the
// inputs' latest), passed on only when it moves on.
common::Chan<FileEvent> MergeEvents(Forwarders& forwarders, std::vector<common::Chan<FileEvent>> inputs,
                                    common::Chan<common::Unit> discard = common::Chan<common::Unit>::Nil());
common::Chan<common::Error> MergeErrors(Forwarders& forwarders, std::vector<common::Chan<common::Error>> inputs,
                                        common::Chan<common::Unit> discard = common::Chan<common::Unit>::Nil());

// Runs its watchers, in the order given, as one Watcher. The forwarders run
// from construction on, before Start; events of different watchers come in no
// particular order.
//
// Close closes every inner watcher not closed yet (each exactly once), then
// waits for the forwarders and closes the merged channels, events first, and
// returns the failure of the last inner Close that failed. It is safe on a
// combined watcher whose Start failed or never ran. A combined watcher dropped
// without Close is closed by its destructor, dropping undelivered events.
class CombinedWatcher final : public Watcher {
 public:
  explicit CombinedWatcher(std::vector<std::unique_ptr<Watcher>> watchers);
  ~CombinedWatcher() override;

  common::Status Close() override;
  common::Chan<common::Error> Errors() override { return errors_; }
  common::Chan<FileEvent> Events() override { return events_; }
  // Starts the watchers in order. On the first failure closes those started
  // before it, in order, and returns the failure unchanged; the merged channels
  // then drop what still arrives, since nobody reads a watcher that failed.
  common::Status Start() override;
  // The inner watchers count into the one progress (only an inotify part counts).
  void ReportProgressTo(std::shared_ptr<WatchProgress> progress) override;
  void ReportChangesSince(common::WallTime since) override;

 private:
  common::Status Finish();

  std::vector<std::unique_ptr<Watcher>> watchers_;
  std::vector<bool> closed_;  // per inner watcher
  common::Chan<common::Unit> discard_;
  Forwarders eventForwarders_;
  common::Chan<FileEvent> events_;
  Forwarders errorForwarders_;
  common::Chan<common::Error> errors_;
  bool finished_ = false;
};

std::unique_ptr<CombinedWatcher> NewCombinedWatcher(std::vector<std::unique_ptr<Watcher>> watchers);

}  // namespace watcher
