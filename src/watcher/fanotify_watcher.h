// The fanotify back-end: instead of one watch per directory it marks whole
// file systems. A close-after-write group reports every file written there,
// with the file open; beside it an entry group (where the kernel has one)
// reports entries created, linked or moved in by directory identity and
// name, so that files moved or linked into a site, and directories of files
// moved in, are reported as written files too. The file systems are those of
// the mounts chosen from the literal prefixes of the watch configuration;
// mounts of file systems this namespace does not show are marked inside the
// other mount namespaces of the host (containers), and the choice is repeated
// periodically, and at once when the daemon's own mount table changes, so that
// mounts added later are covered; a new mount in a watched tree is walked once
// marked, for the files it brings along. Paths are told in this
// namespace, under the name of a site's symbolic link where one is followed,
// and every event is checked against the watch configuration before it is
// delivered.
//
// Nothing the kernel drops stays unseen: both groups get kernel queues longer
// than the host's default (event_queues.h), the first walk after the marking
// reports the files changed since the moment given (ReportChangesSince), and
// an overflow owes a catch-up walk of the watched trees for what changed
// since the loss began.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "inspection/inspection.h"
#include "kernmon/fanotify.h"
#include "kernmon/fanotify_entries.h"
#include "patterns/matcher.h"
#include "proc/mount_monitor.h"
#include "watcher/catch_up.h"
#include "watcher/event_queues.h"
#include "watcher/fanotify_mount_points.h"
#include "watcher/fanotify_paths.h"
#include "watcher/fanotify_site_links.h"
#include "watcher/held_files.h"
#include "watcher/seen_marks.h"
#include "watcher/site_links.h"
#include "watcher/walk_queue.h"
#include "watcher/watcher.h"

namespace watcher {

// Makes the entry group; a seam for tests of a kernel without one.
using EntryGroupFactory = std::function<common::Result<std::unique_ptr<kernmon::FanotifyEntryGroup>>()>;

// How long a file created in a watched directory, neither closed after
// writing nor found empty at the next read, waits before its status decides:
// a writer of its own would close it meanwhile, a link is never closed.
inline constexpr std::chrono::milliseconds kCreationGrace{50};

class FanotifyWatcher final : public Watcher {
 public:
  ~FanotifyWatcher() override;
  FanotifyWatcher(const FanotifyWatcher&) = delete;
  FanotifyWatcher& operator=(const FanotifyWatcher&) = delete;

  // Marks the chosen mounts inside the host's other mount namespaces too.
  // Called before Start.
  void EnableCheckNamespaces(bool on) { checkNamespaces_ = on; }

  // Stops the refresher, closes the fanotify instance and waits for the
  // worker; events not yet taken are dropped with their files. Both channels
  // are closed when it returns. Safe on a watcher whose Start failed or never
  // ran; a second call returns at once.
  common::Status Close() override;
  // The fanotify instance's errors, passed on by the worker.
  common::Chan<common::Error> Errors() override { return errors_; }
  common::Chan<FileEvent> Events() override { return events_; }
  // Marks the chosen file systems once; on success starts the worker and the
  // refresher, and returns once the first walk of the watched trees (which
  // the worker walks between its reads) has ended. A failed refresh is
  // returned and starts nothing. Without an entry group, or when every file
  // system refused its marks, says once that moves and links are not seen.
  common::Status Start() override;
  void ReportChangesSince(common::WallTime since) override { changesSince_ = since; }

  std::chrono::milliseconds MountWatchTimeout() const { return mountWatchTimeout_; }

 private:
  friend common::Result<std::unique_ptr<FanotifyWatcher>> NewFanotifyWatcher(
      std::shared_ptr<const patterns::Matcher> matcher, std::vector<std::string> literalPrefixes,
      const EntryGroupFactory& makeEntryGroup);
  FanotifyWatcher(std::unique_ptr<kernmon::FanotifyInstance> instance, std::optional<common::Error> noEntries,
                  std::shared_ptr<const patterns::Matcher> matcher, std::vector<std::string> literalPrefixes);

  // A file created in a watched directory, awaiting what decides it.
  struct Creation {
    std::string path;       // as reported
    std::string directory;  // the identity of its directory
    std::string name;
    uint64_t batch = 0;  // the entry batch that held it
  };

  common::Status refreshMountPoints();
  common::Status refreshSelfMountPoints();
  common::Status refreshNamespacedMountPoints();
  // Marks the file system of path for close after writing: whole where the
  // kernel can, else the mount only.
  common::Status markWritten(const std::string& path);
  // Marks the file system of path for the entry group and records its id;
  // false when the group refused it (the failure in refused).
  bool markEntries(const std::string& path, OwnMounts& mounts, std::optional<common::Error>& refused);
  // Follows the site links found at the tops of the watched trees, given the
  // mount points of the mount table just read.
  void followSiteLinks(OwnMounts& mounts, const std::vector<std::string>& mountPoints);
  // Marks a site link's target and every mount below it, any of which may be
  // a file system of its own.
  void markSiteLinkTarget(const std::string& target, const std::vector<std::string>& mountPoints, OwnMounts& mounts);
  // Whether the file system holding path is marked whole already.
  bool markedWhole(const std::string& path);
  std::shared_ptr<const OwnMounts> ownMounts() const;

  void runWorker();
  void runRefresher();
  // The worker's steps; false once Close has begun.
  bool handleEvents(kernmon::EventBatch& batch);
  bool handleEntries(kernmon::EntryBatch& batch);
  bool handleEntry(const OwnMounts& mounts, const kernmon::EntryEvent& entry);
  // A file written to and still open: looked at while it stays held.
  // A modification of a file not closed yet: held from at, when its path
  // is watched.
  void handleModification(const OwnMounts& mounts, const kernmon::EntryEvent& entry, common::Clock::time_point at);
  // Waits, by its entry key, for its close (see WaitingModifications).
  void deferModification(const OwnMounts& mounts, const kernmon::EntryEvent& entry);
  // Looks again at the held files due, and arms heldDue_ for the next.
  bool lookAtHeldFiles();
  // The path of the directory an entry names, from the cache or resolved.
  const std::string* directoryPath(const OwnMounts& mounts, const kernmon::EntryEvent& entry);
  // Visits one path of a queued walk: reports a matching regular file (all,
  // or those changed since the walk's moment), named under its root's name
  // through the site links as it is when the walk begins.
  common::Status visitTree(const QueuedWalk& walk, const std::string& path, const utils::WalkEntry* entry,
                           const common::Error* err);
  // Walks a turn of the queued walks and hands over what they found.
  bool walkTurn();
  // The watched trees, for a walk of everything: the literal prefixes (none
  // below another) and the targets of the site links followed.
  std::vector<std::string> watchedTrees() const;
  void queueTreeWalks(common::WallTime since);
  // The worker's steps around the first walk and the catch-ups.
  void beginCatchUpIfDue();
  void endWalksIfDone();
  void markSeen(uint64_t taken);
  // Queues the walks of the mounts made in watched trees, for the worker:
  // what a mount brings along has no event of its own.
  void walkNewMounts(const std::vector<std::string>& mountPoints);
  // Whether every directory from the top down to path may hold watched files.
  bool liesInWatchedTree(const std::string& path) const;
  // A symbolic link appeared at the top of a watched tree.
  bool siteLinkAppeared(const std::string& path);
  // A symbolic link met inside a watched tree (made, moved in, or found by
  // a walk, which reports a file target changed since changedSince only),
  // followed when it leads to a file or directory of its owner's
  // (FollowedLinks): a directory is walked and its files named under the
  // link's name from then on, a regular file reported under its real path,
  // its later writes too.
  bool insideLinkAppeared(const std::string& link, std::optional<common::WallTime> changedSince = std::nullopt);
  // Marks the file systems a followed link's target and the mounts below it
  // lie on, where they are not marked whole already.
  void markLinkTarget(const std::string& target);
  // The path as it is served: below a followed link's target, named through the link.
  std::string servedPath(std::string path) const;
  void logRefusedSiteLink(const std::string& link, const common::Error& why);
  void rememberCreation(const kernmon::EntryEvent& entry, std::string path);
  void forgetCreation(const std::string& path);
  // Decides the creations held since an earlier entry batch, or all of them.
  bool decideCreations(bool all);
  // The status and header of an entry of a directory the entry group named.
  std::optional<FileEvent> inspectEntry(const OwnMounts& mounts, std::string_view directory, const std::string& name,
                                        std::string reported, bool emptyIsNews);
  bool deliver(std::vector<FileEvent>& events);

  std::unique_ptr<kernmon::FanotifyInstance> instance_;
  kernmon::FanotifyEntryGroup* const entries_;  // the instance's, or null
  const std::optional<common::Error> noEntries_;  // why there is none
  const int instanceFd_;  // handed to the children that mark inside other namespaces
  // Holds two reads of the instance, so that the consumer takes events
  // without being woken for each, and the worker hands a read over while the
  // consumer is still busy with the one before; a full buffer lets the worker
  // in again only once half of it is taken, not at every event.
  common::Chan<FileEvent> events_{2 * kernmon::kFanotifyRecordsPerRead, common::Refill::HalfDrained};
  common::Chan<common::Error> errors_;
  common::Chan<common::Unit> done_;  // closed by Close
  bool checkNamespaces_ = false;
  const std::chrono::milliseconds mountWatchTimeout_;
  const std::shared_ptr<const patterns::Matcher> matcher_;
  const std::vector<std::string> literalPrefixes_;

  // Wakes the refresher at once when the mount table changes; absent when
  // the table cannot be followed (the periodic refresh still runs).
  std::unique_ptr<proc::MountMonitor> mountMonitor_;

  // Written by refreshes (and by the worker for a new site link's target),
  // read by the worker.
  mutable std::mutex mountsMu_;
  std::shared_ptr<const OwnMounts> mounts_;
  std::shared_ptr<const std::vector<std::string>> mountPoints_;  // of the table the last refresh read
  std::atomic<uint64_t> refreshes_{0};
  std::atomic<bool> refreshing_{false};  // from reading the table until what it gave is stored
  SiteLinks siteLinks_;
  SiteLinks insideLinks_;  // the directories links inside sites lead to, kept across refreshes
  FollowedLinks links_{"fanotify"};
  std::mutex marksMu_;  // guards the three below
  std::map<std::string, std::string> refusedLinksLogged_;  // link -> the reason last logged
  std::set<std::string> entryMarksRefused_;                // mount points, logged once
  std::set<dev_t> fileSystems_;                            // marked whole from here, by device
  std::atomic<bool> wholeFileSystems_{true};               // the kernel marks whole file systems

  // The worker's own.
  DirectoryPaths directories_;
  uint64_t directoriesAt_ = 0;  // the refresh they were resolved in
  bool handlesRefusedLogged_ = false;
  std::unordered_map<std::string, Creation, common::TextHash, std::equal_to<>> creations_;  // by entry key
  std::unordered_map<std::string, std::string, common::TextHash, std::equal_to<>> creationKeys_;  // by path
  uint64_t entryBatches_ = 0;
  common::Timer creationTimer_;
  HeldFiles held_{"fanotify"};
  common::Timer heldDue_;
  // By entry key; the tag holds its directory's and its own identity's sizes.
  WaitingModifications modified_;
  // Directories moved in, site link targets and new mounts, walked in turns
  // between reads; found_ holds what the turn under way found.
  WalkQueue walks_;
  // The worker's own: it reads the headers of each batch's files and closes
  // them together. The lists are kept from one batch to the next.
  std::unique_ptr<inspection::Inspector> headerReader_;
  std::vector<inspection::Inspector::OpenFile> openFiles_;
  std::vector<size_t> headerOf_;  // the written event each open file's header goes to
  std::vector<inspection::Inspected> headers_;
  common::Timer walksDue_;
  std::vector<FileEvent> found_;
  std::string walkRoot_;      // the root of the walk under way
  std::string walkReported_;  // and the name its files are reported under

  // Mount points for the worker to walk, from the refresher.
  std::mutex mountWalksMu_;
  std::vector<std::string> mountWalks_;
  common::Chan<common::Unit> mountWalksQueued_{1};

  std::optional<common::WallTime> changesSince_;
  CatchUpSchedule catchUps_;
  SeenMarks marks_{1};
  // The worker's own: whether the first walk, or a catch-up, is under way,
  // and what the catch-up found.
  bool firstWalking_ = false;
  bool catchingUp_ = false;
  CatchUpFound catchUpFound_;
  common::Chan<common::Unit> firstWalkDone_;  // closed by the worker once the first walk has ended

  uint64_t mountsMarked_ = 0;  // by the refresh under way; one refresh runs at a time
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
  std::jthread worker_;
  std::jthread refresher_;
};

// Creates the fanotify instance (its failure is returned as it is) with the
// entry group beside it when makeEntryGroup can make one, both with event
// queues longer than the host's default (logged); nothing is marked until
// Start.
common::Result<std::unique_ptr<FanotifyWatcher>> NewFanotifyWatcher(
    std::shared_ptr<const patterns::Matcher> matcher, std::vector<std::string> literalPrefixes,
    const EntryGroupFactory& makeEntryGroup = kernmon::NewFanotifyEntryGroup);

}  // namespace watcher
