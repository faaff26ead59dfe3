// The inotify back-end: watches one directory tree recursively with two
// inotify instances, one for directories whose files are watched and one for
// directories that only lie on the way to watched ones. Directories that
// appear later are walked between the reads that name them (a bounded turn at
// a time, through a walk queue), so that files written into them before their
// watch existed are reported too.
//
// Nothing the kernel drops stays unseen: the first walk reports the files
// changed since the moment given (ReportChangesSince), a queue overflow owes
// a catch-up walk of the tree that reports what changed since the loss
// began, and directories left without a watch (the watches ran out, or their
// owner has taken more than a share of them) are checked at intervals
// instead. The instances' kernel queues are made longer than the host's
// default, for the daemon's own instances only.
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
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/wall_time.h"
#include "inspection/inspection.h"
#include "kernmon/inotify.h"
#include "patterns/matcher.h"
#include "proc/mount_monitor.h"
#include "utils/walk.h"
#include "watcher/catch_up.h"
#include "watcher/event_queues.h"
#include "watcher/held_files.h"
#include "watcher/inotify_watch_limit.h"
#include "watcher/io_balancer.h"
#include "watcher/seen_marks.h"
#include "watcher/site_links.h"
#include "watcher/walk_queue.h"
#include "watcher/watcher.h"

namespace watcher {

// Once half of the watches the daemon can have are taken, an owner whose
// directories hold their share may take no more: the watches available
// divided among the owners watched, but never less than this (or a quarter
// of them, where fewer are available). Its other directories are checked at
// intervals instead, so that one customer who makes directories by the
// hundred thousand cannot leave every other customer's new ones unwatched.
inline constexpr int64_t kWatchShareFloor = 1000;

// An owner's directories checked at intervals are recorded one by one up to
// this many; past it, the tops of the watched trees they lie in are, so that
// a customer's millions of directories cost the daemon no memory.
inline constexpr size_t kUnwatchedRecorded = 1024;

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
  // Walks rootDir and adds the watches, reporting the files changed since the
  // moment given to ReportChangesSince. Returns when the whole tree has been
  // visited; the first error ends the walk and is returned.
  common::Status Start() override;
  void ReportChangesSince(common::WallTime since) override { changesSince_ = since; }

 private:
  class Reporter;
  friend common::Result<std::unique_ptr<InotifyWatcher>> NewInotifyWatcher(
      std::string rootDir, std::shared_ptr<const patterns::Matcher> matcher, uint64_t balancerDelta);
  InotifyWatcher(std::unique_ptr<kernmon::InotifyInstance> fileWatcher, std::unique_ptr<kernmon::InotifyInstance> dirWatcher,
                 std::shared_ptr<const patterns::Matcher> matcher, uint64_t balancerDelta, std::string rootDir);

  // What a walk does with the regular files it meets, and how it takes the
  // directories it cannot watch.
  struct WalkReport {
    Reporter* to = nullptr;
    std::optional<common::WallTime> changedSince;  // only the files changed since then; none: all
    bool firstWalk = false;  // the start's: a watch limit it may not raise ends it
    bool checking = false;   // a check of directories left unwatched
    CatchUpFound* found = nullptr;  // counted for a catch-up
  };

  common::Status addRecursively(const std::string& path, const WalkReport& report,
                                utils::RootLink rootLink = utils::RootLink::Visited);
  // walks, when given, takes the walk of a site link's target met on the way
  // (the walks of a task's queue); without it the target is walked at once.
  common::Status visit(const std::string& path, const utils::WalkEntry* entry, const common::Error* err,
                       const WalkReport& report, WalkQueue* walks = nullptr);
  common::Status visitDirectory(const std::string& path, const utils::WalkEntry& entry, const WalkReport& report);
  // A symbolic link inside a watched tree, followed when it leads to a file
  // or directory of its owner's (FollowedLinks): a directory is walked and
  // watched under the link's name, a regular file watched and, when the
  // walk or event reports, reported under its real path.
  common::Status followLink(const std::string& link, const WalkReport& report, WalkQueue* walks);
  common::Status visitLink(const std::string& path, const WalkReport& report, WalkQueue* walks);
  common::Status watch(kernmon::InotifyInstance& instance, const std::string& directory,
                       const utils::WalkEntry& entry, const WalkReport& report);
  // Whether owner holds its share of watches, while they run short (kWatchShareFloor).
  bool beyondShare(uid_t owner);
  // Tells the progress how many directories both instances watch now.
  void countWatches();
  // Takes the instance's events and errors until both channels are closed,
  // and walks the directories they name in turns between its reads; name
  // is the worker's in the log, index its place among the workers.
  void runWorker(kernmon::InotifyInstance& instance,
                 void (InotifyWatcher::*onBatch)(kernmon::EventBatch&, Reporter&, WalkQueue&), std::string_view name,
                 size_t index);
  // The file worker walks the catch-ups owed, a turn at a time.
  void beginCatchUpIfDue(WalkQueue& walks);
  void endCatchUpIfDone(const WalkQueue& walks);
  // Sends the worker's seen mark, once it holds nothing back.
  void markSeen(size_t worker, uint64_t taken, const kernmon::InotifyInstance& instance, const WalkQueue& walks,
                Reporter& report);
  void fileWatcherBatch(kernmon::EventBatch& batch, Reporter& report, WalkQueue& walks);
  // What becomes of a file that was written, moved in or created.
  enum class Kept { Dropped, Inspected, Walked, Linked };
  Kept keepFile(const std::string& path, bool created);
  // The files kept from one batch, inspected together and reported; what
  // turns out to be a directory is queued for its walk.
  struct KeptFile {
    std::string* path;
    bool created;
  };
  void reportFiles(std::span<const KeptFile> files, Reporter& report, WalkQueue& walks);
  // false when the walk must take the path after all (a directory stands there now).
  bool reportInspected(const KeptFile& kept, const inspection::Inspected& file, Reporter& report, WalkQueue& walks);
  // Looks again at the held files due, and arms due for the next.
  void lookAtHeldFiles(common::Timer& due, Reporter& report);
  // Holds a file written to and still open, when its path is watched.
  void holdModified(const std::string& path, common::Clock::time_point at);
  void dirWatcherBatch(kernmon::EventBatch& batch, Reporter& report, WalkQueue& walks);
  // Waits for the throttle's pause; false when Close came first.
  bool pause(std::chrono::milliseconds delay);

  // The work that no kernel event of the instances starts: walks of mounts
  // made in the watched tree, checks of directories left unwatched, and
  // looks for unnamed files closed after their link.
  void runRewalker();
  void walkNewMounts(const std::vector<std::string>& mountPoints, Reporter& report);
  // Whether path lies below rootDir_ with every directory on the way to it
  // watched or on the way to a watched one.
  bool liesInWatchedTree(const std::string& path) const;
  // The path as the watches name it: a path below the target of a followed
  // site link is named through the link.
  std::string throughSiteLink(const std::string& path);

  // Directories left unwatched, by owner, checked every kUnwatchedRetryPeriod
  // (or, when a check takes long, no sooner after it ended than nine times
  // its length: the checks of one owner take a tenth of the rewalker's time
  // at most) for the files changed since the last check began.
  struct Unwatched {
    std::set<std::string> directories;  // the tops of what is unwatched; see kUnwatchedRecorded
    bool treesOnly = false;             // directories holds the tops of watched trees
    common::WallTime since;             // changes since then may be unreported
    std::map<std::string, uint64_t> untold;  // directories left for each reason since the owner was told
    std::set<std::string> told;              // the reasons the owner's line was logged for
    std::optional<common::Clock::time_point> lastBegan;
    common::Clock::time_point lastEnded{};
    common::Clock::duration lastTook{};
    size_t checking = 0;  // walks of the check under way
    common::WallTime checkBegan;
  };
  // Records a directory that could not be watched (its owner, why).
  void leaveUnwatched(const std::string& directory, uid_t owner, const std::string& reason,
                      const WalkReport& report);
  // The top of the watched tree that holds path.
  std::string watchedTreeOf(const std::string& path) const;
  // The earliest moment since which changes in directories left unwatched
  // may be unreported.
  std::optional<common::WallTime> unwatchedFloor();
  // Queues the checks that are due on the rewalker's queue, logs the
  // owners' lines not told yet, and arms nextDue for the next check.
  void queueChecksDue(WalkQueue& checks, common::Timer& nextDue);
  void checkEnded(const std::string& top);

  // An unnamed file linked in before it was written is closed under a name
  // of its own ("#<inode>", no entry of the directory): the directory is
  // looked through for the inode.
  void lookForUnnamedFile(const std::string& closedPath, Reporter& report, WalkQueue& walks);
  // Looks now when the last look is kUnnamedLookPeriod past, else arms due.
  void lookForUnnamedFilesWhenDue(common::Timer& due, common::Clock::time_point& lastLook, Reporter& report);
  void reportUnnamedFiles(Reporter& report);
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
  const int64_t watchesAvailable_ = AvailableWatches(watchCeiling_);

  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};  // set first by Close: walks end at their next entry
  common::Chan<common::Unit> closing_;  // closed by Close: ends deliveries and pauses

  std::optional<common::WallTime> changesSince_;
  std::atomic<bool> marking_{false};  // from Start on, the workers send seen marks
  CatchUpSchedule catchUps_;
  SeenMarks marks_{2};  // the file worker's and the directory worker's
  // The file worker's own: the catch-up it walks, and what it found.
  bool catchingUp_ = false;
  CatchUpFound catchUpFound_;

  std::mutex unwatchedMu_;  // guards the two below
  std::map<uid_t, Unwatched> unwatched_;
  std::map<std::string, uid_t> checkedTops_;  // the tops checked now, by the rewalker
  std::atomic<bool> anyUnwatched_{false};
  std::mutex sharesMu_;  // the owners' shares are judged one directory at a time

  // The inodes of unnamed files closed in each directory, looked for by the
  // rewalker at most once a kUnnamedLookPeriod: a customer who closes such
  // files in a large directory then costs one listing a period, not one a file.
  static constexpr std::chrono::seconds kUnnamedLookPeriod{1};
  std::mutex unnamedMu_;
  std::map<std::string, std::set<ino_t>> unnamedWanted_;

  common::Chan<common::Unit> wakeRewalker_{1};  // for unwatched_ and unnamedWanted_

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

  FollowedLinks links_{"inotify"};
  std::mutex siteLinksMu_;
  std::set<std::string> refusedLinks_;  // site links logged as not followed
  // The site links followed, by the directory they lead to: a mount table
  // names mount points by the directories themselves.
  std::map<std::string, std::string> followedLinks_;

  // The file worker's own: it inspects the files of each kernel read at once.
  std::unique_ptr<inspection::Inspector> inspector_;
  std::vector<KeptFile> kept_;
  std::unordered_set<std::string_view> writtenInBatch_;  // the paths of the batch's written files
  // Files written to and not closed yet, by path.
  WaitingModifications modified_;
  HeldFiles held_{"inotify"};

  std::unique_ptr<proc::MountMonitor> mounts_;  // absent when the mount table cannot be followed

  // Each worker forwards its instance's errors as well as handling its events.
  std::jthread fileWorker_;
  std::jthread dirWorker_;
  std::jthread rewalker_;
};

// Creates the file instance and the directory instance, with event queues
// longer than the host's default (event_queues.h, logged), and starts
// their workers; nothing is watched until Start. balancerDelta is the
// throttle's weight of one directory visited.
common::Result<std::unique_ptr<InotifyWatcher>> NewInotifyWatcher(std::string rootDir,
                                                                  std::shared_ptr<const patterns::Matcher> matcher,
                                                                  uint64_t balancerDelta);

}  // namespace watcher
