// The inotify back-end: watches one directory tree recursively with two
// inotify instances, one for directories whose files are watched and one for
// directories that only lie on the way to watched ones. Directories that
// appear later are walked between the reads that name them (a bounded turn at
// a time, through a walk queue), so that files written into them before their
// watch existed are reported too.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "inspection/inspection.h"
#include "kernmon/inotify.h"
#include "patterns/matcher.h"
#include "proc/mount_monitor.h"
#include "utils/walk.h"
#include "watcher/inotify_watch_limit.h"
#include "watcher/io_balancer.h"
#include "watcher/walk_queue.h"
#include "watcher/watcher.h"

namespace watcher {

class InotifyWatcher final : public Watcher {
 public:
  ~InotifyWatcher() override;
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Closes the directory instance, then the file instance, waits for both
  // workers and the rewalker, stops the mount table monitor, then closes
  // Events and Errors. Walks under way stop at their next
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
  InotifyWatcher(std::unique_ptr<kernmon::InotifyInstance> fileWatcher, std::unique_ptr<kernmon::InotifyInstance> dirWatcher,
                 std::shared_ptr<const patterns::Matcher> matcher, uint64_t balancerDelta, std::string rootDir);

  // Walks path, adding watches; with a reporter, sends the matching regular
  // files found. The start walk is the one without a reporter.
  common::Status addRecursively(const std::string& path, Reporter* report,
                                utils::RootLink rootLink = utils::RootLink::Visited);
  // walks, when given, takes the walk of a site link's target met on the way
  // (the walks of a worker's queue); without it the target is walked at once.
  common::Status visit(const std::string& path, const utils::WalkEntry* entry, const common::Error* err, Reporter* report,
                       WalkQueue* walks = nullptr);
  common::Status visitDirectory(const std::string& path, const utils::WalkEntry& entry, Reporter* report);
  common::Status visitLink(const std::string& path, Reporter* report, WalkQueue* walks);
  common::Status watch(kernmon::InotifyInstance& instance, const std::string& directory, bool throughLink, Reporter* report);
  // Tells the progress how many directories both instances watch now.
  void countWatches();
  // Takes the instance's events and errors until both channels are closed,
  // and walks the directories they name in turns between its reads; name
  // is the worker's in the log.
  void runWorker(kernmon::InotifyInstance& instance,
                 void (InotifyWatcher::*onBatch)(kernmon::EventBatch&, Reporter&, WalkQueue&), std::string_view name);
  void fileWatcherBatch(kernmon::EventBatch& batch, Reporter& report, WalkQueue& walks);
  // What becomes of a file that was written, moved in or created.
  enum class Kept { Dropped, Inspected, Walked };
  Kept keepFile(const std::string& path, bool created);
  // The files kept from one batch, inspected together and reported; what
  // turns out to be a directory is queued for its walk.
  struct KeptFile {
    std::string* path;
    bool created;
  };
  void reportFiles(std::span<const KeptFile> files, Reporter& report, WalkQueue& walks);
  // false when the walk must take the path after all (a directory stands there now).
  bool reportInspected(std::string& path, bool created, const inspection::Inspected& file, Reporter& report,
                       WalkQueue& walks);
  void dirWatcherBatch(kernmon::EventBatch& batch, Reporter& report, WalkQueue& walks);
  // Waits for the throttle's pause; false when Close came first.
  bool pause(std::chrono::milliseconds delay);

  // The work that no kernel event of the instances starts: walks of mounts
  // made in the watched tree, of directories that could not be watched, tried
  // again, and looks for unnamed files closed after their link.
  void runRewalker();
  void walkNewMounts(const std::vector<std::string>& mountPoints, Reporter& report);
  void retryUnwatched(Reporter& report);
  // Whether path lies below rootDir_ with every directory on the way to it
  // watched or on the way to a watched one.
  bool liesInWatchedTree(const std::string& path) const;
  // The path as the watches name it: a path below the target of a followed
  // site link is named through the link.
  std::string throughSiteLink(const std::string& path);
  void rememberUnwatched(const std::string& directory, const common::Error& reason);
  void forgetUnwatched(const std::string& directory);
  // An unnamed file linked in before it was written is closed under a name
  // of its own ("#<inode>", no entry of the directory): the directory is
  // looked through for the inode.
  void lookForUnnamedFile(const std::string& closedPath, Reporter& report, WalkQueue& walks);
  // Looks now when the last look is kUnnamedLookPeriod past, else arms due.
  void lookForUnnamedFilesWhenDue(common::Timer& due, common::Clock::time_point& lastLook, Reporter& report);
  void reportUnnamedFiles(Reporter& report);
  // Sends the directories newly left unwatched to the consumer.
  void tellUnwatched();
  void wakeRewalker();

  std::unique_ptr<kernmon::InotifyInstance> fileWatcher_;
  std::unique_ptr<kernmon::InotifyInstance> dirWatcher_;
  // A short buffer: with a hand-over per file, a consumer that takes each
  // event at once would be woken for every file, which costs more than the
  // walk that found it; the kernel queue stays the place where a backlog
  // waits. A slower consumer wakes the workers once per half buffer.
  static constexpr size_t kEventsBuffered = 256;
  common::Chan<FileEvent> events_{kEventsBuffered, common::Refill::HalfDrained};
  common::Chan<common::Error> errors_;
  const std::shared_ptr<const patterns::Matcher> matcher_;
  IoBalancer ioBalancer_;
  const uint64_t balancerDelta_;
  const std::string rootDir_;

  const int64_t watchCeiling_ = MachineWatchCeiling();

  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};  // set first by Close: walks end at their next entry
  common::Chan<common::Unit> closing_;  // closed by Close: ends deliveries and pauses

  // Directories the kernel had no watch for, to be tried again, and those of
  // them already told to the consumer. Kept until watched or gone.
  std::mutex unwatchedMu_;
  std::set<std::string> unwatched_;
  std::set<std::string> toldUnwatched_;
  std::vector<common::Error> untold_;  // sent by the rewalker: a walk must not wait for the consumer
  std::atomic<bool> anyUnwatched_{false};

  // The inodes of unnamed files closed in each directory, looked for by the
  // rewalker at most once a kUnnamedLookPeriod: a customer who closes such
  // files in a large directory then costs one listing a period, not one a file.
  static constexpr std::chrono::seconds kUnnamedLookPeriod{1};
  std::mutex unnamedMu_;
  std::map<std::string, std::set<ino_t>> unnamedWanted_;

  common::Chan<common::Unit> wakeRewalker_{1};  // for untold_ and unnamedWanted_

  // The files of one link reported at their creation, by inode (the file
  // worker's own): an unnamed file written and then linked in is closed
  // under "#<inode>" after its report, and needs no second one unless it was
  // written meanwhile. Forgotten in bulk past kReportedAtCreationKept.
  struct ReportedAtCreation {
    std::string path;
    off_t size = 0;
    timespec mtime{};
  };
  static constexpr size_t kReportedAtCreationKept = 4096;
  std::unordered_map<ino_t, ReportedAtCreation> reportedAtCreation_;

  std::mutex siteLinksMu_;
  std::set<std::string> refusedLinks_;  // site links logged as not followed
  // The site links followed, by the directory they lead to: a mount table
  // names mount points by the directories themselves.
  std::map<std::string, std::string> followedLinks_;

  // The file worker's own: it inspects the files of each kernel read at once.
  std::unique_ptr<inspection::Inspector> inspector_;
  std::vector<KeptFile> kept_;

  std::unique_ptr<proc::MountMonitor> mounts_;  // absent when the mount table cannot be followed

  // Each worker forwards its instance's errors as well as handling its events.
  std::jthread fileWorker_;
  std::jthread dirWorker_;
  std::jthread rewalker_;
};

// Creates the file instance and the directory instance and starts their
// workers; nothing is watched until Start. balancerDelta is the throttle's
// weight of one directory visited.
common::Result<std::unique_ptr<InotifyWatcher>> NewInotifyWatcher(std::string rootDir,
                                                                  std::shared_ptr<const patterns::Matcher> matcher,
                                                                  uint64_t balancerDelta);

}  // namespace watcher
