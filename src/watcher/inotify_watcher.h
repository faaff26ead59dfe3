// The inotify back-end: watches one directory tree recursively with two
// inotify instances, one for directories whose files are watched and one for
// directories that only lie on the way to watched ones. Directories that
// appear later are walked at once, so that files written into them before
// their watch existed are reported too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "common/error.h"
#include "kernmon/inotify.h"
#include "patterns/matcher.h"
#include "utils/walk.h"
#include "watcher/io_balancer.h"
#include "watcher/watcher.h"

namespace watcher {

// The system-wide limit of inotify watches, raised when the kernel runs out.
inline constexpr std::string_view kMaxUserWatchesPath = "/proc/sys/fs/inotify/max_user_watches";

// A failed raise of the watch limit: "increaseMaxUserWatches() failed: <cause>".
// Found with common::As<MaxUserWatchesError>; Unwrap gives the cause, which the
// error also wraps (IsErrno sees a refused write through it).
struct MaxUserWatchesError {
  common::Error Cause;
  std::string Message() const;
  const common::Error& Unwrap() const { return Cause; }
};

// Rewrites the limit file with 1.5 times its value (8192 becomes 12288).
common::Status increaseMaxUserWatches(std::string_view limitPath = kMaxUserWatchesPath);

// Adds a watch with add, in at most three attempts: a missing directory or a
// missing permission is success; running out of watches raises the limit and
// tries again (a failed raise is a MaxUserWatchesError); any other failure is
// "InotifyWatcher.Add(<directory>) failed: <failure>". When the third attempt
// also ran out of watches the directory stays unwatched without an error.
common::Status inotifyWatcherAddSafe(const std::function<common::Status()>& add, std::string_view directory,
                                     std::string_view limitPath = kMaxUserWatchesPath);

class InotifyWatcher final : public Watcher {
 public:
  ~InotifyWatcher() override;
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Closes the directory instance, then the file instance, waits for both
  // workers, then closes Events and Errors. Walks under way stop at their next
  // entry and undelivered events are dropped. Safe on a watcher whose Start
  // failed or never ran; a second call returns at once.
  // Events queued before Close are still received before the channel reports
  // closed.
  common::Status Close() override;
  common::Chan<common::Error> Errors() override { return errors_; }
  common::Chan<FileEvent> Events() override { return events_; }
  // Walks rootDir and adds the watches; reports nothing. Returns when the whole
  // tree has been visited; the first error ends the walk and is returned.
  common::Status Start() override;

 private:
  class Reporter;
  friend common::Result<std::unique_ptr<InotifyWatcher>> NewInotifyWatcher(
      std::string rootDir, std::shared_ptr<const patterns::Matcher> matcher, uint64_t balancerDelta);
  InotifyWatcher(std::unique_ptr<kernmon::Watcher> fileWatcher, std::unique_ptr<kernmon::Watcher> dirWatcher,
                 std::shared_ptr<const patterns::Matcher> matcher, uint64_t balancerDelta, std::string rootDir);

  // Walks path, adding watches; with a reporter, sends the matching regular files found.
  common::Status addRecursively(const std::string& path, Reporter* report);
  common::Status visit(const std::string& path, const utils::WalkEntry* entry, const common::Error* err, Reporter* report);
  common::Status inotifyWatcherAddSafe(kernmon::Watcher& instance, const std::string& directory);
  // Tells the progress how many directories both instances watch now.
  void countWatches();
  // Takes the instance's events and errors until both channels are closed.
  void runWorker(kernmon::Watcher& instance, void (InotifyWatcher::*onEvent)(kernmon::Event&, Reporter&));
  void fileWatcherEvent(kernmon::Event& event, Reporter& report);
  bool reportWrittenFile(std::string& path, Reporter& report);
  void dirWatcherEvent(kernmon::Event& event, Reporter& report);
  // Waits for the throttle's pause; false when Close came first.
  bool pause(std::chrono::milliseconds delay);

  std::unique_ptr<kernmon::Watcher> fileWatcher_;
  std::unique_ptr<kernmon::Watcher> dirWatcher_;
  // A short buffer: with a hand-over per file, a consumer that takes each
  // event at once would be woken for every file, which costs more than the
  // walk that found it; the kernel queue stays the place where a backlog
  // waits. A slower consumer wakes the workers once per half buffer.
  static constexpr size_t kEventsBuffered = 256;
  common::Chan<FileEvent> events_{kEventsBuffered, common::Refill::HalfDrained};
  common::Chan<common::Error> errors_;
  const std::shared_ptr<const patterns::Matcher> matcher_;
  ioBalancer ioBalancer_;
  const uint64_t balancerDelta_;
  const std::string rootDir_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};  // set first by Close: walks end at their next entry
  common::Chan<common::Unit> closing_;  // closed by Close: ends deliveries and pauses

  // Each worker forwards its instance's errors as well as handling its events.
  std::jthread fileWorker_;
  std::jthread dirWorker_;
};

// Creates the file instance and the directory instance and starts their
// workers; nothing is watched until Start. balancerDelta is the throttle's
// weight of one directory visited.
common::Result<std::unique_ptr<InotifyWatcher>> NewInotifyWatcher(std::string rootDir,
                                                                  std::shared_ptr<const patterns::Matcher> matcher,
                                                                  uint64_t balancerDelta);

}  // namespace watcher
