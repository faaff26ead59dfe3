#include "watcher/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/text.h"
#include "logging/logging.h"
#include "utils/files.h"
#include "utils/walk.h"
#include "watcher/inspected_files.h"
#include "watcher/site_links.h"

namespace watcher {

namespace {

// Modifications too: a file the web server serves may be held open by its
// writer for ever.
constexpr uint32_t kFileInstanceMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW;  // 0x200018a
constexpr uint32_t kDirInstanceMask = IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW;                    // 0x2000180

// Ends the walks under way once Close has begun; never reaches a consumer.
constexpr common::Sentinel errWatcherClosed{"inotify watcher closed"};

// Why an owner's directory is not watched though the kernel has watches.
constexpr std::string_view kBeyondShare = "beyond its share of watches";

// The files of one batch the file worker keeps room for between batches.
constexpr size_t kKeptRoom = 4096;

constexpr size_t kFileWorker = 0;
constexpr size_t kDirWorker = 1;

}  // namespace

// Hands one worker's file events to the consumer. The files that a batch of
// kernel events yields are collected first and handed over back to back: a
// consumer waiting for events is then woken once for the lot, not once per
// file between the status queries of the walks. Built once per task, so
// that a delivery allocates nothing but the paths.
class InotifyWatcher::Reporter {
 public:
  Reporter(const common::Chan<FileEvent>& events, const common::Chan<common::Unit>& closing) : events_(events) {
    select_.Send(events, pending_, [this](bool sent) { sent_ = sent; })
        .Recv(closing, [this](std::optional<common::Unit>) { sent_ = false; });
  }
  // Queues a file with the status its walk took, which spares the consumer
  // a second query of the path; a buffer's worth is handed over at once.
  // False when the watcher is closing and the files were dropped.
  bool Add(std::string path, const struct stat& status, std::optional<FileHeader> header = std::nullopt) {
    return Add(FileEvent{std::move(path), MakeFileInfo(status), header, std::nullopt});
  }
  bool Add(FileEvent event) {
    queued_.push_back(std::move(event));
    return queued_.size() < kEventsBuffered || Flush();
  }
  // Hands the queued files over, waiting until the consumer takes each,
  // unless Close comes first. False when closing: the rest is dropped. What
  // the channel takes at once goes in one move, so that a consumer faster
  // than the walks wakes once a flush rather than once a file.
  bool Flush() {
    bool open = true;
    for (std::span<FileEvent> rest(queued_); !rest.empty();) {
      rest = rest.subspan(events_.SendReady(rest));
      if (rest.empty()) break;
      pending_ = std::move(rest.front());
      rest = rest.subspan(1);
      select_.Wait();
      if (!sent_) {
        open = false;
        break;
      }
    }
    queued_.clear();
    return open;
  }

 private:
  common::Chan<FileEvent> events_;
  std::vector<FileEvent> queued_;
  FileEvent pending_;
  bool sent_ = false;
  common::Select select_;
};

common::Result<std::unique_ptr<InotifyWatcher>> NewInotifyWatcher(std::string rootDir,
                                                                  std::shared_ptr<const patterns::Matcher> matcher,
                                                                  uint64_t balancerDelta) {
  // Every event the workers act on starts a walk, whose first step is a status
  // query of the path: a vanished path ends there, so the instances need not
  // query it once more. The file worker takes a written file at its close
  // after writing: its instance drops the creations whose close comes in the
  // same read, and the worker looks at the rest.
  common::Result<std::unique_ptr<kernmon::InotifyInstance>> fileWatcher =
      common::Fail(common::Error::New("not made"));
  common::Result<std::unique_ptr<kernmon::InotifyInstance>> dirWatcher =
      common::Fail(common::Error::New("not made"));
  const common::Result<QueuedEventsRaise> queues = WithQueuedEventsRaised(
      MachineQueuedEventsWanted(),
      [&] {
        fileWatcher = kernmon::NewInotifyInstance(kFileInstanceMask, kernmon::VanishedPaths::Keep,
                                                  kernmon::WritesBeforeAClose::DropInTheSameRead);
        if (fileWatcher) dirWatcher = kernmon::NewInotifyInstance(kDirInstanceMask, kernmon::VanishedPaths::Keep);
      },
      kInotifyQueuedEventsPath);
  if (!fileWatcher) return common::Fail(fileWatcher.error());
  if (!dirWatcher) return common::Fail(dirWatcher.error());  // the file instance closes as it goes
  LogQueuedEvents("inotify", kInotifyQueuedEventsPath, queues);
  std::unique_ptr<InotifyWatcher> watcher(new InotifyWatcher(std::move(*fileWatcher), std::move(*dirWatcher),
                                                             std::move(matcher), balancerDelta, std::move(rootDir)));
  InotifyWatcher* w = watcher.get();
  // Followed from before the start walk, so that no mount made meanwhile is missed.
  if (auto mounts = proc::NewMountMonitor(); mounts) {
    w->mounts_ = std::move(*mounts);
  } else {
    logging::Errorf("inotify: mounts made after start are not watched until a restart: {}", mounts.error());
  }
  w->inspector_ = NewBackendInspector("inotify");
  w->fileWorker_ = std::jthread([w] {
    w->runWorker(*w->fileWatcher_, &InotifyWatcher::fileWatcherBatch, "fileWatcherWorker", kFileWorker);
  });
  w->dirWorker_ = std::jthread(
      [w] { w->runWorker(*w->dirWatcher_, &InotifyWatcher::dirWatcherBatch, "dirWatcherWorker", kDirWorker); });
  w->rewalker_ = std::jthread([w] { w->runRewalker(); });
  return watcher;
}

InotifyWatcher::InotifyWatcher(std::unique_ptr<kernmon::InotifyInstance> fileWatcher,
                               std::unique_ptr<kernmon::InotifyInstance> dirWatcher,
                               std::shared_ptr<const patterns::Matcher> matcher, uint64_t balancerDelta,
                               std::string rootDir)
    : fileWatcher_(std::move(fileWatcher)),
      dirWatcher_(std::move(dirWatcher)),
      matcher_(std::move(matcher)),
      balancerDelta_(balancerDelta),
      rootDir_(std::move(rootDir)) {}

InotifyWatcher::~InotifyWatcher() { (void)Close(); }

common::Status InotifyWatcher::Start() {
  if (!changesSince_) {
    marking_.store(true);
    return addRecursively(rootDir_, WalkReport{.to = nullptr, .changedSince = std::nullopt, .firstWalk = true});
  }
  // Until the first walk has ended, nothing before its moment counts as seen.
  catchUps_.FirstWalkBegins(*changesSince_);
  marking_.store(true);
  Reporter report(events_, closing_);
  common::Status walked =
      addRecursively(rootDir_, WalkReport{.to = &report, .changedSince = changesSince_, .firstWalk = true});
  (void)report.Flush();  // false only once closing, when the files are dropped
  // What it found has gone out: nothing from before its moment is owed any more.
  catchUps_.FirstWalkEnded();
  return walked;
}

common::Status InotifyWatcher::Close() {
  if (closed_.exchange(true)) return {};
  stopping_.store(true);
  closing_.Close();
  if (auto st = dirWatcher_->Close(); !st) return st;
  if (auto st = fileWatcher_->Close(); !st) return st;
  // Each worker ends once its instance has closed both of its channels.
  fileWorker_.join();
  dirWorker_.join();
  rewalker_.join();  // ends at closing_
  if (mounts_) mounts_->Close();
  events_.Close();
  errors_.Close();
  return {};
}

common::Status InotifyWatcher::addRecursively(const std::string& path, const WalkReport& report,
                                              utils::RootLink rootLink) {
  return utils::Walk(
      path,
      [this, &report](const std::string& entryPath, const utils::WalkEntry* entry, const common::Error* err) {
        return visit(entryPath, entry, err, report);
      },
      rootLink);
}

namespace {

void logWalkError(const common::Error& err, const std::string& path) {
  if (common::IsErrno(err, ENOENT)) return;
  logging::Errorf("iw.addRecursively: consumer received an error '{}' on path '{}'; ignoring it", err, path);
}

}  // namespace

common::Status InotifyWatcher::visit(const std::string& path, const utils::WalkEntry* entry, const common::Error* err,
                                     const WalkReport& report, WalkQueue* walks) {
  if (stopping_.load(std::memory_order_relaxed)) return common::Fail(errWatcherClosed);
  if (err != nullptr) {
    // A directory that cannot be opened is neither watched nor entered; the walk goes on.
    logWalkError(*err, path);
    return {};
  }
  if (entry->IsDir()) return visitDirectory(path, *entry, report);
  if (S_ISLNK(entry->Type())) return visitLink(path, report, walks);
  if (report.to == nullptr || !entry->IsRegular()) return {};
  // A walk that reports the changed files takes every file's status anyway,
  // and most files are unchanged: their status spares the match.
  if (!report.changedSince && !matcher_->MatchFile(path)) return {};
  // The listing said what the file was; its status says whether it is still there.
  const common::Result<struct stat> status = entry->Status();
  if (!status) {
    logWalkError(status.error(), path);
    return {};
  }
  if (report.changedSince && (!ChangedSince(*status, *report.changedSince) || !matcher_->MatchFile(path))) return {};
  logging::Tracef("inotify: event {}", path);
  if (report.found != nullptr) ++report.found->files;
  if (!report.to->Add(path, *status)) return common::Fail(errWatcherClosed);
  return {};
}

common::Status InotifyWatcher::visitDirectory(const std::string& path, const utils::WalkEntry& entry,
                                              const WalkReport& report) {
  // Ignored directories count too: the pause comes before the match.
  if (const auto delay = ioBalancer_.Delay(balancerDelta_); delay.count() > 0) {
    // What the walk found so far goes out before the pause.
    if ((report.to != nullptr && !report.to->Flush()) || !pause(delay)) return common::Fail(errWatcherClosed);
  }
  const patterns::MatchResult match = matcher_->MatchDirectory(path);
  if (match != patterns::MatchResult::NoMatch && report.found != nullptr) ++report.found->directories;
  switch (match) {
    case patterns::MatchResult::NoMatch:
      logging::Tracef("inotify: ignoring {}", path);
      return common::Fail(utils::SkipDir);
    case patterns::MatchResult::PartialMatch:
      logging::Tracef("inotify: watching for directories in {}", path);
      return watch(*dirWatcher_, path, entry, report);
    case patterns::MatchResult::Match:
      logging::Tracef("inotify: watching for files in {}", path);
      return watch(*fileWatcher_, path, entry, report);
  }
  return common::Fail(utils::SkipDir);
}

// A site served through a symbolic link in its place (public_html -> www) is
// watched through the link, its files named under the link's name: only a
// link where a watched tree begins, and only one the site-link rule allows.
// A link inside a watched directory is a customer's link into their site
// (followLink); links anywhere else are never followed.
common::Status InotifyWatcher::visitLink(const std::string& path, const WalkReport& report, WalkQueue* walks) {
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  if (slash == std::string::npos || parent == path) return {};
  // Inside a watched directory: a customer's link to their own file or directory.
  if (matcher_->MatchDirectory(parent) == patterns::MatchResult::Match) return followLink(path, report, walks);
  if (matcher_->MatchDirectory(path) != patterns::MatchResult::Match) return {};
  common::Result<std::string> target = FollowableSiteLink(path);
  if (!target) {
    bool first = false;
    {
      std::lock_guard lock(siteLinksMu_);
      first = refusedLinks_.insert(path).second;
    }
    if (first) logging::Errorf("inotify: not following {}: {}", path, target.error());
    return {};
  }
  logging::Tracef("inotify: following the site link {} to {}", path, *target);
  {
    std::lock_guard lock(siteLinksMu_);
    followedLinks_[*target] = path;
  }
  if (walks != nullptr) {
    walks->Add(QueuedWalk{path, utils::RootLink::Followed, report.changedSince, report.found != nullptr});
    return {};
  }
  return addRecursively(path, report, utils::RootLink::Followed);
}

common::Status InotifyWatcher::followLink(const std::string& link, const WalkReport& report, WalkQueue* walks) {
  const std::optional<LinkTarget> target =
      links_.Follow(link, [&](const LinkTarget& to) { return AdmittedByItsName(*matcher_, link, to); });
  if (!target) return {};
  if (target->Directory) {
    logging::Tracef("inotify: following the link {} to {}", link, target->Path);
    {
      std::lock_guard lock(siteLinksMu_);
      followedLinks_[target->Path] = link;
    }
    if (walks != nullptr) {
      walks->Add(QueuedWalk{link, utils::RootLink::Followed, report.changedSince, report.found != nullptr});
      return {};
    }
    return addRecursively(link, report, utils::RootLink::Followed);
  }
  // Its later writes, wherever it lies, by a watch on the file itself.
  {
    std::lock_guard lock(sharesMu_);
    const common::Status watched = fileWatcher_->Add(target->Path, kernmon::FinalLink::AsTheMaskSays, target->Owner);
    if (!watched) {
      logging::Errorf("inotify: not watching {}, which the link {} leads to: {}", target->Path, link, watched.error());
    }
  }
  countWatches();
  if (report.to == nullptr) return {};
  struct stat status {};
  if (::lstat(target->Path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (report.changedSince && !ChangedSince(status, *report.changedSince)) return {};
  logging::Tracef("inotify: event {} (the link {} leads to it)", target->Path, link);
  if (report.found != nullptr) ++report.found->files;
  if (!report.to->Add(target->Path, status)) return common::Fail(errWatcherClosed);
  return {};
}

bool InotifyWatcher::beyondShare(uid_t owner) {
  const size_t watched = fileWatcher_->Watches() + dirWatcher_->Watches();
  if (static_cast<int64_t>(watched) * 2 < watchesAvailable_) return false;
  std::vector<uint32_t> owners = fileWatcher_->Tags();
  for (uint32_t tag : dirWatcher_->Tags()) owners.push_back(tag);
  owners.push_back(owner);
  std::sort(owners.begin(), owners.end());
  const auto count = static_cast<int64_t>(std::unique(owners.begin(), owners.end()) - owners.begin());
  // A lone owner has them all: the kernel's limit is its bound.
  if (count < 2) return false;
  const int64_t share =
      std::max(watchesAvailable_ / count, std::min(kWatchShareFloor, watchesAvailable_ / 4));
  return static_cast<int64_t>(fileWatcher_->Watches(owner) + dirWatcher_->Watches(owner)) >= share;
}

common::Status InotifyWatcher::watch(kernmon::InotifyInstance& instance, const std::string& directory,
                                     const utils::WalkEntry& entry, const WalkReport& report) {
  const common::Result<struct stat> status = entry.Status();
  const uid_t owner = status ? status->st_uid : 0;
  bool beyond = false;
  common::Status added;
  {
    // The owners' shares are judged one watch at a time.
    std::lock_guard lock(sharesMu_);
    beyond = beyondShare(owner);
    if (!beyond) {
      const kernmon::FinalLink link =
          entry.ReachedThroughLink() ? kernmon::FinalLink::Followed : kernmon::FinalLink::AsTheMaskSays;
      added = inotifyWatcherAddSafe([&] { return instance.Add(directory, link, owner); }, directory,
                                    kMaxUserWatchesPath, watchCeiling_);
    }
  }
  if (!beyond) {
    countWatches();
    if (added) {
      if (report.checking) logging::Tracef("inotify: {} is watched now", directory);
      return {};
    }
    const bool refused = common::As<MaxUserWatchesError>(added.error()) != nullptr;
    // The start walk ends on a limit it may not raise: the daemon names the
    // reason and the service manager restarts it.
    if (refused && report.firstWalk) return added;
    if (!refused && !common::Is(added.error(), ErrWatchesExhausted)) return added;
  }
  const std::string reason =
      beyond ? std::string(kBeyondShare)
            : fmt::format("out of inotify watches at {} ({})", BindingWatchLimit(added.error(), watchCeiling_),
                          added.error());
  leaveUnwatched(directory, owner, reason, report);
  // Entered all the same: what it holds now is reported as the walk reports,
  // and what changes in it later the checks find.
  return {};
}

namespace {

std::string directoriesText(uint64_t count) { return fmt::format("{} director{}", count, count == 1 ? "y" : "ies"); }

// Whether one of tops is path or lies above it.
bool covered(const std::set<std::string>& tops, const std::string& path) {
  if (tops.contains(path)) return true;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (tops.contains(path.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

std::string InotifyWatcher::watchedTreeOf(const std::string& path) const {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string above = path.substr(0, slash);
    if (matcher_->MatchDirectory(above) == patterns::MatchResult::Match) return above;
  }
  return path;
}

void InotifyWatcher::leaveUnwatched(const std::string& directory, uid_t owner, const std::string& reason,
                                    const WalkReport& report) {
  {
    std::lock_guard lock(unwatchedMu_);
    auto [it, made] = unwatched_.try_emplace(owner);
    Unwatched& left = it->second;
    // What changes in it from now on only a check finds; what it held is
    // reported by the walk that found it, which enters it all the same.
    if (made || (left.directories.empty() && left.checking == 0)) left.since = common::WallClock::now();
    if (covered(left.directories, directory)) return;
    if (!left.treesOnly && left.directories.size() >= kUnwatchedRecorded) {
      std::set<std::string> trees;
      for (const std::string& recorded : left.directories) trees.insert(watchedTreeOf(recorded));
      left.directories = std::move(trees);
      left.treesOnly = true;
    }
    left.directories.insert(left.treesOnly ? watchedTreeOf(directory) : directory);
    anyUnwatched_.store(true);
    // A check finds again what the checks before it left.
    if (report.checking) return;
    ++left.untold[reason];
  }
  logging::Tracef("inotify: not watching {}, checked every {} s: {}", directory, kUnwatchedRetryPeriod.count(), reason);
  Progress().CountUnwatched();
  wakeRewalker();  // an owner's first check comes at once, the next when due
}

std::optional<common::WallTime> InotifyWatcher::unwatchedFloor() {
  if (!anyUnwatched_.load()) return std::nullopt;
  std::lock_guard lock(unwatchedMu_);
  std::optional<common::WallTime> floor;
  for (const auto& [owner, left] : unwatched_) {
    if (!left.directories.empty() || left.checking > 0) floor = common::Earliest(floor, left.since);
  }
  return floor;
}

void InotifyWatcher::queueChecksDue(WalkQueue& checks, common::Timer& nextDue) {
  const common::Clock::time_point now = common::Clock::now();
  std::optional<common::Clock::time_point> next;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(unwatchedMu_);
    for (auto& [owner, left] : unwatched_) {
      if (left.directories.empty() || left.checking > 0) continue;
      if (left.lastBegan) {
        const common::Clock::time_point due =
            std::max(*left.lastBegan + kUnwatchedRetryPeriod, left.lastEnded + 9 * left.lastTook);
        if (due > now) {
          next = next ? std::min(*next, due) : due;
          continue;
        }
      }
      for (auto& [reason, count] : left.untold) {
        if (!left.told.insert(reason).second) continue;
        if (reason == kBeyondShare) {
          lines.push_back(fmt::format("inotify: {} of uid {} {} are checked every {} s", directoriesText(count),
                                      owner, reason, kUnwatchedRetryPeriod.count()));
        } else {
          lines.push_back(fmt::format("inotify: {} of uid {} are checked every {} s instead of watched: {}",
                                      directoriesText(count), owner, kUnwatchedRetryPeriod.count(), reason));
        }
      }
      left.untold.clear();
      left.lastBegan = now;
      left.checkBegan = common::WallClock::now();
      for (const std::string& top : std::exchange(left.directories, {})) {
        checkedTops_[top] = owner;
        ++left.checking;
        checks.Add(QueuedWalk{top, utils::RootLink::Visited, left.since, false});
      }
    }
  }
  for (const std::string& line : lines) logging::Error(line);
  if (next) {
    nextDue.Reset(*next - now);
  } else {
    nextDue.Stop();
  }
}

void InotifyWatcher::checkEnded(const std::string& top) {
  std::lock_guard lock(unwatchedMu_);
  auto checked = checkedTops_.find(top);
  if (checked == checkedTops_.end()) return;
  Unwatched& left = unwatched_[checked->second];
  checkedTops_.erase(checked);
  if (--left.checking > 0) return;
  // Everything changed before the check began has been reported.
  left.since = left.checkBegan;
  left.lastEnded = common::Clock::now();
  left.lastTook = left.lastEnded - left.lastBegan.value_or(left.lastEnded);
  bool any = false;
  for (const auto& [owner, other] : unwatched_) any = any || !other.directories.empty() || other.checking > 0;
  anyUnwatched_.store(any);
}

void InotifyWatcher::wakeRewalker() {
  common::Unit wake;
  common::Select().Send(wakeRewalker_, wake, [](bool) {}).Default([] {}).Wait();
}

void InotifyWatcher::countWatches() {
  Progress().Recount([this] { return fileWatcher_->Watches() + dirWatcher_->Watches(); });
}

bool InotifyWatcher::pause(std::chrono::milliseconds delay) { return common::SleepUnless(closing_, delay); }

void InotifyWatcher::runWorker(kernmon::InotifyInstance& instance,
                               void (InotifyWatcher::*onBatch)(kernmon::EventBatch&, Reporter&, WalkQueue&),
                               std::string_view name, size_t index) {
  Reporter report(events_, closing_);
  // The directories the events name are walked between reads, a turn at a
  // time: a customer's storm of renames costs one walk per name and flush,
  // and delays the events of others by one turn at most. The file worker's
  // queue takes the catch-ups too.
  // A site link's target met on the way is queued too, as a walk of its own.
  WalkQueue walks(
      [this, &report, &walks](const QueuedWalk& walk, const std::string& path, const utils::WalkEntry* entry,
                              const common::Error* err) {
        const WalkReport how{.to = &report,
                             .changedSince = walk.changedSince,
                             .found = walk.catchUp ? &catchUpFound_ : nullptr};
        return visit(path, entry, err, how, &walks);
      },
      [name](const QueuedWalk& walk, const common::Status& walked) {
        if (!walked && !common::Is(walked.error(), errWatcherClosed)) {
          logging::Errorf("iw.{}: iw.addRecursively({}) failed: {}", name, walk.root, walked.error());
        }
      });
  common::Timer walkTurn;
  common::Timer catchUpDue;
  common::Timer heldDue;  // the file worker's next look at files held open
  // Marks move on while nothing happens too.
  common::Ticker look(kernmon::InstanceReader::kIdleLook);
  common::Chan<kernmon::EventBatch> events = instance.Events();
  common::Chan<common::Error> errors = instance.Errors();
  std::optional<kernmon::EventBatch> batch;
  std::optional<common::Error> err;
  uint64_t taken = 0;  // values taken from the instance
  common::Select take;
  // A closed input becomes a nil channel, which is never ready again.
  take.Recv(events, [&](std::optional<kernmon::EventBatch> value) {
        if (value) {
          batch = std::move(value);
        } else {
          events = common::Chan<kernmon::EventBatch>::Nil();
        }
      })
      .Recv(errors, [&](std::optional<common::Error> value) {
        if (value) {
          err = std::move(value);
        } else {
          errors = common::Chan<common::Error>::Nil();
        }
      })
      .OnTimer(catchUpDue, [] {})
      .OnTimer(heldDue, [] {})
      .Tick(look, [] {})
      .OnTimer(walkTurn, [] {});  // after the inputs: a read waiting goes first
  while (!events.IsNil() || !errors.IsNil()) {
    take.Wait();
    if (batch) {
      ++taken;
      (this->*onBatch)(*batch, report, walks);
      batch.reset();
    }
    if (err) {
      ++taken;
      // Events may have been lost: a catch-up walk finds what they told.
      if (const auto* overflow = common::As<kernmon::QueueOverflowError>(*err)) catchUps_.Owe(overflow->Since);
      (void)common::SendUnless(closing_, errors_, *err);  // dropped once closing
      err.reset();
    }
    if (index == kFileWorker) {
      lookAtHeldFiles(heldDue, report);
      beginCatchUpIfDue(walks);
    }
    walks.Turn();
    (void)report.Flush();  // false only once closing, when the files are dropped
    if (index == kFileWorker) endCatchUpIfDone(walks);
    walks.ArmTimer(walkTurn);
    if (index == kFileWorker) {
      if (const std::optional<common::Clock::time_point> due = catchUps_.Due()) {
        catchUpDue.Reset(*due - common::Clock::now());
      } else {
        catchUpDue.Stop();
      }
    }
    markSeen(index, taken, instance, walks, report);
  }
}

void InotifyWatcher::beginCatchUpIfDue(WalkQueue& walks) {
  if (catchingUp_) return;
  const std::optional<common::WallTime> since = catchUps_.BeginIfDue(Progress());
  if (!since) return;
  catchingUp_ = true;
  catchUpFound_ = {};
  walks.Add(QueuedWalk{rootDir_, utils::RootLink::Visited, since, true});
}

void InotifyWatcher::endCatchUpIfDone(const WalkQueue& walks) {
  if (!catchingUp_ || walks.CatchUpPending() > 0) return;
  // What it found has gone out (the reporter was flushed).
  catchingUp_ = false;
  catchUps_.End(catchUpFound_, Progress());
}

void InotifyWatcher::markSeen(size_t worker, uint64_t taken, const kernmon::InotifyInstance& instance,
                              const WalkQueue& walks, Reporter& report) {
  // Before Start nothing is watched, and once closing nothing more is sent.
  if (!marking_.load() || stopping_.load()) return;
  // A walk under way may still find changes from before the instance's moment.
  if (walks.Pending() == 0) marks_.Reached(worker, taken, instance.LastDrained());
  const std::optional<common::WallTime> held = worker == kFileWorker ? held_.Floor() : std::nullopt;
  const std::optional<common::WallTime> modified = worker == kFileWorker ? modified_.Floor() : std::nullopt;
  if (std::optional<common::WallTime> mark = marks_.Next({catchUps_.Floor(), unwatchedFloor(), held, modified})) {
    (void)report.Add(FileEvent::SeenMark(*mark));
    (void)report.Flush();
  }
}

void InotifyWatcher::fileWatcherBatch(kernmon::EventBatch& batch, Reporter& report, WalkQueue& walks) {
  using kernmon::Op;
  kept_.clear();
  writtenInBatch_.clear();
  for (kernmon::Event& event : batch) {
    const Op op = event.Op;
    // A watched directory deleted itself; its instance has forgotten the watch.
    if (kernmon::HasAny(op, Op::Remove)) {
      countWatches();
      continue;
    }
    if (kernmon::HasAny(op, Op::IsDir)) {
      if (!kernmon::HasAny(op, Op::Create | Op::Move)) continue;
    } else {
      if (op == Op::Modify) {
        // Held only if still open once its first look falls due.
        if (!held_.Holds(event.Name) && !modified_.Add(event.Name, 0, common::Clock::now())) {
          holdModified(event.Name, common::Clock::now());
        }
        continue;
      }
      const bool created = !kernmon::HasAny(op, Op::Move | Op::Write);
      if (!created) {
        modified_.Closed(event.Name);
        if (!held_.Empty()) held_.Release(event.Name);  // closed, or another file in its place
      }
      // A file written again within the batch is inspected once, after the
      // read: a flood of closes on the same files costs one look each.
      if (!created && !writtenInBatch_.insert(event.Name).second) continue;
      const Kept kept = keepFile(event.Name, created);
      if (kept == Kept::Dropped) continue;
      if (kept == Kept::Linked) {
        (void)followLink(event.Name, WalkReport{.to = &report, .changedSince = std::nullopt}, &walks);
        continue;
      }
      if (kept == Kept::Inspected) {
        kept_.push_back(KeptFile{&event.Name, created});
        continue;
      }
    }
    walks.Add(event.Name);
  }
  reportFiles(kept_, report, walks);
  // The room a burst's batch took is not kept for the next one.
  if (kept_.capacity() > kKeptRoom) {
    kept_ = {};
    writtenInBatch_ = {};
  }
}

// A file written to and still open is looked at while it stays held.
void InotifyWatcher::holdModified(const std::string& path, common::Clock::time_point at) {
  if (held_.Holds(path) || !matcher_->MatchFile(path)) return;
  (void)held_.Hold(path, at);
}

// A file is matched first and opened only when kept: an ignored file is
// never opened (opening a FIFO would release a writer blocked on it).
//
// A created file whose close after writing did not come with it is looked
// at: one made empty is left to that close (and held until then), while one
// that comes with content or more than one link (a hard link, an unnamed
// file linked in) has no close to come, and is reported now. A created link
// is followed or not by the rules of its own name.
InotifyWatcher::Kept InotifyWatcher::keepFile(const std::string& path, bool created) {
  const bool matched = matcher_->MatchFile(path);
  // A file a followed link leads to is watched by itself: its events name it.
  if (!created) return matched || links_.LeadsTo(path) ? Kept::Inspected : Kept::Dropped;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return Kept::Dropped;  // gone
  if (S_ISLNK(status.st_mode)) return Kept::Linked;  // the rules of its own name decide
  if (!matched) return Kept::Dropped;
  if (S_ISDIR(status.st_mode)) return Kept::Walked;
  if (!S_ISREG(status.st_mode)) return Kept::Dropped;
  if (status.st_size == 0 && status.st_nlink <= 1) {
    // Its close, or a modification, is to come; stores through a mapping
    // make neither, so it is looked at again until then.
    (void)held_.Hold(path, common::Clock::now());
    return Kept::Dropped;
  }
  return Kept::Inspected;
}

// The kept files of a kernel read are opened once each, together: the
// handle's status stands for the walk's, and the header is read and the
// handle closed on this task, which spares the scanner two path lookups and
// every system call on the file. Like the walk, the open follows no final
// link, and it does not block on a FIFO put in the file's place.
void InotifyWatcher::reportFiles(std::span<const KeptFile> files, Reporter& report, WalkQueue& walks) {
  // A lot at a time: the batch of a burst the reader kept back holds tens of
  // thousands, whose inspections at once would take megabytes for a moment.
  constexpr size_t kInspectedAtOnce = 1024;
  // Not the worker's to keep: a file looked for again comes back here.
  std::vector<const char*> paths;
  std::vector<inspection::Inspected> inspected;
  for (size_t from = 0; from < files.size(); from += kInspectedAtOnce) {
    const std::span<const KeptFile> lot = files.subspan(from, std::min(kInspectedAtOnce, files.size() - from));
    paths.clear();
    for (const KeptFile& file : lot) paths.push_back(file.path->c_str());
    inspected.assign(lot.size(), inspection::Inspected{});
    inspector_->Inspect(paths, inspected);
    for (size_t i = 0; i < lot.size(); ++i) {
      if (!reportInspected(lot[i], inspected[i], report, walks)) walks.Add(*lot[i].path);
    }
  }
}

bool InotifyWatcher::reportInspected(const KeptFile& kept, const inspection::Inspected& file, Reporter& report,
                                     WalkQueue& walks) {
  std::string& path = *kept.path;
  const bool created = kept.created;
  if (file.OpenError == ELOOP) {
    // A link moved in, or renamed over a served file.
    (void)followLink(path, WalkReport{.to = &report, .changedSince = std::nullopt}, &walks);
    return true;
  }
  if (file.OpenError != 0) {
    if (file.OpenError == ENOENT && !created) lookForUnnamedFile(path, report, walks);
    // vanished, a link, a socket
    return file.OpenError == ENOENT || file.OpenError == ELOOP || file.OpenError == ENXIO;
  }
  const struct stat& status = file.Status;
  if (file.StatusError != 0 || S_ISDIR(status.st_mode)) return false;
  if (!S_ISREG(status.st_mode)) return true;
  logging::Tracef("inotify: event {}", path);
  if (created && status.st_nlink == 1) {
    if (reportedAtCreation_.size() >= kReportedAtCreationKept) reportedAtCreation_.clear();
    reportedAtCreation_[status.st_ino] = ReportedAtCreation{path, status.st_size, status.st_mtim};
  }
  // The event's path moves on: its batch is done with once this returns true.
  (void)report.Add(std::move(path), status, HeaderOf(file));  // false only once closing
  return true;
}

void InotifyWatcher::lookAtHeldFiles(common::Timer& due, Reporter& report) {
  const common::Clock::time_point now = common::Clock::now();
  modified_.TakeDue(now, [&](const std::string& path, uint32_t, common::Clock::time_point at) { holdModified(path, at); });
  held_.LookAtDue(now, [&](std::string path, const struct stat& status, const FileHeader& header) {
    logging::Tracef("inotify: event {} (held open for writing)", path);
    (void)report.Add(std::move(path), status, header);  // false only once closing
  });
  held_.ArmTimer(due, modified_.NextDue());
}

void InotifyWatcher::dirWatcherBatch(kernmon::EventBatch& batch, Reporter&, WalkQueue& walks) {
  for (const kernmon::Event& event : batch) {
    // A deletion of the watched directory itself names a path that is gone: its walk does nothing.
    if (kernmon::HasAny(event.Op, kernmon::Op::Remove)) countWatches();
    walks.Add(event.Name);
  }
}

namespace {

// The inode an unnamed file's own name ("#<inode>") gives, or none.
std::optional<ino_t> unnamedFileInode(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  ino_t inode = 0;
  const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), inode);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return inode;
}

}  // namespace

void InotifyWatcher::lookForUnnamedFile(const std::string& closedPath, Reporter& report, WalkQueue& walks) {
  const std::optional<ino_t> inode = unnamedFileInode(closedPath);
  if (!inode) return;
  if (auto known = reportedAtCreation_.find(*inode); known != reportedAtCreation_.end()) {
    ReportedAtCreation reported = std::move(known->second);
    reportedAtCreation_.erase(known);
    struct stat status {};
    if (::lstat(reported.path.c_str(), &status) == 0 && status.st_ino == *inode) {
      const bool unchanged = status.st_size == reported.size && status.st_mtim.tv_sec == reported.mtime.tv_sec &&
                             status.st_mtim.tv_nsec == reported.mtime.tv_nsec;
      if (!unchanged) {
        const KeptFile written{&reported.path, false};
        reportFiles({&written, 1}, report, walks);
      }
      return;
    }
  }
  {
    std::lock_guard lock(unnamedMu_);
    unnamedWanted_[closedPath.substr(0, closedPath.find_last_of('/'))].insert(*inode);
  }
  wakeRewalker();
}

void InotifyWatcher::reportUnnamedFiles(Reporter& report) {
  std::map<std::string, std::set<ino_t>> wanted;
  {
    std::lock_guard lock(unnamedMu_);
    wanted.swap(unnamedWanted_);
  }
  for (const auto& [directory, inodes] : wanted) {
    // The directory's path is the watch's own: through a site link it names the link.
    common::Fd dirFd(utils::OpenForInspection(directory, O_DIRECTORY));
    if (!dirFd) continue;
    DIR* listing = ::fdopendir(dirFd.Get());
    if (listing == nullptr) continue;
    (void)dirFd.Release();  // the listing owns it now
    while (const dirent* entry = ::readdir(listing)) {
      if (!inodes.contains(entry->d_ino) || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)) continue;
      const std::string path = directory + "/" + entry->d_name;
      struct stat status {};
      if (!matcher_->MatchFile(path) || ::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
          !inodes.contains(status.st_ino)) {
        continue;
      }
      logging::Tracef("inotify: event {}", path);
      if (!report.Add(path, status)) break;
    }
    ::closedir(listing);
  }
}

void InotifyWatcher::runRewalker() {
  Reporter report(events_, closing_);
  // The checks of directories left unwatched, a turn at a time: one owner's
  // many does not hold up the walks of new mounts or the looks for unnamed
  // files. What a check found goes out before its moment moves on.
  WalkQueue checks(
      [this, &report](const QueuedWalk& walk, const std::string& path, const utils::WalkEntry* entry,
                      const common::Error* err) {
        return visit(path, entry, err, WalkReport{.to = &report, .changedSince = walk.changedSince, .checking = true});
      },
      [this, &report](const QueuedWalk& walk, const common::Status& walked) {
        if (!walked && !common::Is(walked.error(), errWatcherClosed)) {
          logging::Errorf("iw.checkUnwatched: iw.addRecursively({}) failed: {}", walk.root, walked.error());
        }
        (void)report.Flush();
        checkEnded(walk.root);
      });
  common::Chan<common::Unit> mounts = mounts_ ? mounts_->Changed() : common::Chan<common::Unit>::Nil();
  common::Timer checkDue;   // armed for the next check of an owner's unwatched directories
  common::Timer checkTurn;  // armed while a check has more to walk
  common::Timer lookForUnnamed;  // armed while a look must wait for its period
  common::Clock::time_point lastLook;
  bool stopping = false;
  std::optional<std::vector<std::string>> mounted;
  common::Select wait;
  wait.Recv(closing_, [&](std::optional<common::Unit>) { stopping = true; })
      .Recv(mounts,
            [&](std::optional<common::Unit> made) {
              if (!made) {
                mounts = common::Chan<common::Unit>::Nil();
                return;
              }
              mounted = mounts_->TakeNew();
            })
      .Recv(wakeRewalker_, [](std::optional<common::Unit>) {})
      .OnTimer(lookForUnnamed, [] {})
      .OnTimer(checkDue, [] {})
      .OnTimer(checkTurn, [] {});
  while (!stopping) {
    wait.Wait();
    if (mounted) walkNewMounts(*std::exchange(mounted, std::nullopt), report);
    if (!lookForUnnamed.Armed()) lookForUnnamedFilesWhenDue(lookForUnnamed, lastLook, report);
    checks.Turn();
    (void)report.Flush();
    // After the turn: a check that ended in it has its next one timed.
    if (anyUnwatched_.load()) queueChecksDue(checks, checkDue);
    checks.ArmTimer(checkTurn);
  }
}

void InotifyWatcher::lookForUnnamedFilesWhenDue(common::Timer& due, common::Clock::time_point& lastLook,
                                                Reporter& report) {
  {
    std::lock_guard lock(unnamedMu_);
    if (unnamedWanted_.empty()) return;
  }
  const common::Clock::duration sinceLast = common::Clock::now() - lastLook;
  if (sinceLast < kUnnamedLookPeriod) {
    due.Reset(kUnnamedLookPeriod - sinceLast);
    return;
  }
  reportUnnamedFiles(report);
  lastLook = common::Clock::now();
}

void InotifyWatcher::walkNewMounts(const std::vector<std::string>& mountPoints, Reporter& report) {
  for (const std::string& mounted : mountPoints) {
    const std::string mountPoint = throughSiteLink(mounted);
    if (!liesInWatchedTree(mountPoint)) continue;
    logging::Tracef("inotify: walking the new mount {}", mountPoint);
    const common::Status st = addRecursively(mountPoint, WalkReport{.to = &report, .changedSince = std::nullopt});
    if (!st && !common::Is(st.error(), errWatcherClosed)) {
      logging::Errorf("iw.walkNewMounts: iw.addRecursively({}) failed: {}", mountPoint, st.error());
    }
  }
}

std::string InotifyWatcher::throughSiteLink(const std::string& path) {
  // Mounts are rarely made, and hosts have few site links: a plain look is enough.
  std::lock_guard lock(siteLinksMu_);
  for (const auto& [target, link] : followedLinks_) {
    if (path == target) return link;
    if (path.size() > target.size() && path.starts_with(target) && path[target.size()] == '/') {
      return link + path.substr(target.size());
    }
  }
  return path;
}

bool InotifyWatcher::liesInWatchedTree(const std::string& path) const {
  const std::string root = common::CleanPath(rootDir_);
  const bool below = root == "/" ? path.starts_with('/') : path.starts_with(root + "/");
  if (path != root && !below) return false;
  if (matcher_->MatchDirectory(root) == patterns::MatchResult::NoMatch) return false;
  // The walks enter a directory only when every one above it was entered.
  for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (matcher_->MatchDirectory(path.substr(0, slash)) == patterns::MatchResult::NoMatch) return false;
  }
  return true;
}

}  // namespace watcher
