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

#include "common/file.h"
#include "common/text.h"
#include "logging/logging.h"
#include "utils/files.h"
#include "utils/trim.h"
#include "utils/walk.h"
#include "watcher/inspected_files.h"
#include "watcher/site_links.h"

namespace watcher {

namespace {

constexpr uint32_t kFileInstanceMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW;  // 0x2000188
constexpr uint32_t kDirInstanceMask = IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW;                    // 0x2000180

// Ends the walks under way once Close has begun; never reaches a consumer.
constexpr common::Sentinel errWatcherClosed{"inotify watcher closed"};

}  // namespace

// Hands one worker's file events to the consumer. The files that a batch of
// kernel events yields are collected first and handed over back to back: a
// consumer waiting for events is then woken once for the lot, not once per
// file between the status queries of the walks. Built once per worker, so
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
    queued_.push_back(FileEvent{std::move(path), MakeFileInfo(status), header});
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
  auto fileWatcher = kernmon::NewInotifyInstance(kFileInstanceMask, kernmon::VanishedPaths::Keep,
                                         kernmon::FileCreations::UnlessClosedInTheSameRead);
  if (!fileWatcher) return common::Fail(fileWatcher.error());
  auto dirWatcher = kernmon::NewInotifyInstance(kDirInstanceMask, kernmon::VanishedPaths::Keep);
  if (!dirWatcher) return common::Fail(dirWatcher.error());  // the file instance closes as it goes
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
  w->fileWorker_ = std::jthread(
      [w] { w->runWorker(*w->fileWatcher_, &InotifyWatcher::fileWatcherBatch, "fileWatcherWorker"); });
  w->dirWorker_ =
      std::jthread([w] { w->runWorker(*w->dirWatcher_, &InotifyWatcher::dirWatcherBatch, "dirWatcherWorker"); });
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

common::Status InotifyWatcher::Start() { return addRecursively(rootDir_, nullptr); }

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

common::Status InotifyWatcher::addRecursively(const std::string& path, Reporter* report, utils::RootLink rootLink) {
  return utils::Walk(
      path,
      [this, report](const std::string& entryPath, const utils::WalkEntry* entry, const common::Error* err) {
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
                                     Reporter* report, WalkQueue* walks) {
  if (stopping_.load(std::memory_order_relaxed)) return common::Fail(errWatcherClosed);
  if (err != nullptr) {
    // A directory that cannot be opened is neither watched nor entered; the walk goes on.
    logWalkError(*err, path);
    return {};
  }
  if (entry->IsDir()) return visitDirectory(path, *entry, report);
  if (S_ISLNK(entry->Type())) return visitLink(path, report, walks);
  if (report != nullptr && entry->IsRegular() && matcher_->MatchFile(path)) {
    // The listing said what the file was; its status says whether it is still there.
    const common::Result<struct stat> status = entry->Status();
    if (!status) {
      logWalkError(status.error(), path);
      return {};
    }
    logging::Tracef("inotify: event {}", path);
    if (!report->Add(path, *status)) return common::Fail(errWatcherClosed);
  }
  return {};
}

common::Status InotifyWatcher::visitDirectory(const std::string& path, const utils::WalkEntry& entry,
                                              Reporter* report) {
  // Ignored directories count too: the pause comes before the match.
  if (const auto delay = ioBalancer_.Delay(balancerDelta_); delay.count() > 0) {
    // What the walk found so far goes out before the pause.
    if ((report != nullptr && !report->Flush()) || !pause(delay)) return common::Fail(errWatcherClosed);
  }
  switch (matcher_->MatchDirectory(path)) {
    case patterns::MatchResult::NoMatch:
      logging::Tracef("inotify: ignoring {}", path);
      return common::Fail(utils::SkipDir);
    case patterns::MatchResult::PartialMatch:
      logging::Tracef("inotify: watching for directories in {}", path);
      return watch(*dirWatcher_, path, entry.ReachedThroughLink(), report);
    case patterns::MatchResult::Match:
      logging::Tracef("inotify: watching for files in {}", path);
      return watch(*fileWatcher_, path, entry.ReachedThroughLink(), report);
  }
  return common::Fail(utils::SkipDir);
}

// A site served through a symbolic link in its place (public_html -> www) is
// watched through the link, its files named under the link's name: only a
// link where a watched tree begins, and only one the site-link rule allows.
// Links anywhere else, inside sites too, are never followed.
common::Status InotifyWatcher::visitLink(const std::string& path, Reporter* report, WalkQueue* walks) {
  if (matcher_->MatchDirectory(path) != patterns::MatchResult::Match) return {};
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  if (slash == std::string::npos || parent == path || matcher_->MatchDirectory(parent) == patterns::MatchResult::Match) {
    return {};
  }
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
    walks->Add(path, utils::RootLink::Followed);
    return {};
  }
  return addRecursively(path, report, utils::RootLink::Followed);
}

common::Status InotifyWatcher::watch(kernmon::InotifyInstance& instance, const std::string& directory, bool throughLink,
                                     Reporter* report) {
  const kernmon::FinalLink link = throughLink ? kernmon::FinalLink::Followed : kernmon::FinalLink::AsTheMaskSays;
  common::Status added = watcher::inotifyWatcherAddSafe([&] { return instance.Add(directory, link); }, directory,
                                                        kMaxUserWatchesPath, watchCeiling_);
  countWatches();
  if (added) {
    if (anyUnwatched_.load(std::memory_order_relaxed)) forgetUnwatched(directory);
    return {};
  }
  const bool refused = common::As<MaxUserWatchesError>(added.error()) != nullptr;
  // The start walk (the one that reports nothing) ends on a limit it may not
  // raise: the daemon names the reason and the service manager restarts it.
  if (refused && report == nullptr) return added;
  if (!refused && !common::Is(added.error(), ErrWatchesExhausted)) return added;
  // The rest of the tree below is walked, with its files, once it is watched.
  rememberUnwatched(directory, added.error());
  return common::Fail(utils::SkipDir);
}

void InotifyWatcher::rememberUnwatched(const std::string& directory, const common::Error& reason) {
  {
    std::lock_guard lock(unwatchedMu_);
    unwatched_.insert(directory);
    anyUnwatched_.store(true);
    if (!toldUnwatched_.insert(directory).second) return;
  }
  std::string limit = "unknown";
  if (common::Result<std::string> text = common::ReadFile(kMaxUserWatchesPath)) limit = utils::TrimSpace(*text);
  common::Error told = common::Error::Of(DirectoryNotWatchedError{directory, reason, std::move(limit)});
  {
    std::lock_guard lock(unwatchedMu_);
    untold_.push_back(std::move(told));
  }
  wakeRewalker();
}

void InotifyWatcher::wakeRewalker() {
  common::Unit wake;
  common::Select().Send(wakeRewalker_, wake, [](bool) {}).Default([] {}).Wait();
}

void InotifyWatcher::forgetUnwatched(const std::string& directory) {
  std::lock_guard lock(unwatchedMu_);
  unwatched_.erase(directory);
  toldUnwatched_.erase(directory);
  anyUnwatched_.store(!unwatched_.empty() || !toldUnwatched_.empty());
}

void InotifyWatcher::countWatches() {
  Progress().Recount([this] { return fileWatcher_->Watches() + dirWatcher_->Watches(); });
}

bool InotifyWatcher::pause(std::chrono::milliseconds delay) { return common::SleepUnless(closing_, delay); }

void InotifyWatcher::runWorker(kernmon::InotifyInstance& instance,
                               void (InotifyWatcher::*onBatch)(kernmon::EventBatch&, Reporter&, WalkQueue&),
                               std::string_view name) {
  Reporter report(events_, closing_);
  // The directories the events name are walked between reads, a turn at a
  // time: a customer's storm of renames costs one walk per name and flush,
  // and delays the events of others by one turn at most.
  // A site link's target met on the way is queued too, as a walk of its own.
  WalkQueue walks(
      [this, &report, &walks](const std::string&, const std::string& path, const utils::WalkEntry* entry,
                              const common::Error* err) { return visit(path, entry, err, &report, &walks); },
      [name](const std::string& root, const common::Status& walked) {
        if (!walked && !common::Is(walked.error(), errWatcherClosed)) {
          logging::Errorf("iw.{}: iw.addRecursively({}) failed: {}", name, root, walked.error());
        }
      });
  common::Timer walkTurn;
  common::Chan<kernmon::EventBatch> events = instance.Events();
  common::Chan<common::Error> errors = instance.Errors();
  std::optional<kernmon::EventBatch> batch;
  std::optional<common::Error> err;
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
      .OnTimer(walkTurn, [] {});  // after the inputs: a read waiting goes first
  while (!events.IsNil() || !errors.IsNil()) {
    take.Wait();
    if (batch) {
      (this->*onBatch)(*batch, report, walks);
      batch.reset();
    }
    walks.Turn();
    walks.ArmTimer(walkTurn);
    (void)report.Flush();  // false only once closing, when the files are dropped
    if (err) {
      (void)common::SendUnless(closing_, errors_, *err);  // dropped once closing
      err.reset();
    }
  }
}

void InotifyWatcher::fileWatcherBatch(kernmon::EventBatch& batch, Reporter& report, WalkQueue& walks) {
  using kernmon::Op;
  kept_.clear();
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
      const bool created = !kernmon::HasAny(op, Op::Move | Op::Write);
      const Kept kept = keepFile(event.Name, created);
      if (kept == Kept::Dropped) continue;
      if (kept == Kept::Inspected) {
        kept_.push_back(KeptFile{&event.Name, created});
        continue;
      }
    }
    walks.Add(event.Name);
  }
  reportFiles(kept_, report, walks);
}

// A file is matched first and opened only when kept: an ignored file is
// never opened (opening a FIFO would release a writer blocked on it).
//
// A created file whose close after writing did not come with it is looked
// at: one made empty is left to that close, while one that comes with
// content or more than one link (a hard link, an unnamed file linked in) has
// no close to come, and is reported now.
InotifyWatcher::Kept InotifyWatcher::keepFile(const std::string& path, bool created) {
  if (!matcher_->MatchFile(path)) return Kept::Dropped;
  if (created) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return Kept::Dropped;  // gone
    if (S_ISDIR(status.st_mode)) return Kept::Walked;
    if (!S_ISREG(status.st_mode) || (status.st_size == 0 && status.st_nlink <= 1)) return Kept::Dropped;
  }
  return Kept::Inspected;
}

// The kept files of a kernel read are opened once each, together: the
// handle's status stands for the walk's, and the header is read and the
// handle closed on this task, which spares the scanner two path lookups and
// every system call on the file. Like the walk, the open follows no final
// link, and it does not block on a FIFO put in the file's place.
void InotifyWatcher::reportFiles(std::span<const KeptFile> files, Reporter& report, WalkQueue& walks) {
  if (files.empty()) return;
  // Not the worker's to keep: a file looked for again comes back here.
  std::vector<const char*> paths;
  paths.reserve(files.size());
  for (const KeptFile& file : files) paths.push_back(file.path->c_str());
  std::vector<inspection::Inspected> inspected(files.size());
  inspector_->Inspect(paths, inspected);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string& path = *files[i].path;
    if (!reportInspected(path, files[i].created, inspected[i], report, walks)) walks.Add(path);
  }
}

bool InotifyWatcher::reportInspected(std::string& path, bool created, const inspection::Inspected& file,
                                     Reporter& report, WalkQueue& walks) {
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
  common::Chan<common::Unit> mounts = mounts_ ? mounts_->Changed() : common::Chan<common::Unit>::Nil();
  common::Ticker retry(kUnwatchedRetryPeriod);
  common::Timer lookForUnnamed;  // armed while a look must wait for its period
  common::Clock::time_point lastLook;
  bool stopping = false;
  bool retryDue = false;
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
      .Tick(retry, [&] { retryDue = true; });
  while (!stopping) {
    wait.Wait();
    if (mounted) walkNewMounts(*std::exchange(mounted, std::nullopt), report);
    if (std::exchange(retryDue, false) && anyUnwatched_.load()) retryUnwatched(report);
    if (!lookForUnnamed.Armed()) lookForUnnamedFilesWhenDue(lookForUnnamed, lastLook, report);
    tellUnwatched();
    (void)report.Flush();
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

void InotifyWatcher::tellUnwatched() {
  std::vector<common::Error> untold;
  {
    std::lock_guard lock(unwatchedMu_);
    untold.swap(untold_);
  }
  for (common::Error& err : untold) (void)common::SendUnless(closing_, errors_, err);  // dropped once closing
}

void InotifyWatcher::walkNewMounts(const std::vector<std::string>& mountPoints, Reporter& report) {
  for (const std::string& mounted : mountPoints) {
    const std::string mountPoint = throughSiteLink(mounted);
    if (!liesInWatchedTree(mountPoint)) continue;
    logging::Tracef("inotify: walking the new mount {}", mountPoint);
    if (auto st = addRecursively(mountPoint, &report); !st && !common::Is(st.error(), errWatcherClosed)) {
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

void InotifyWatcher::retryUnwatched(Reporter& report) {
  std::set<std::string> due;
  {
    std::lock_guard lock(unwatchedMu_);
    due.swap(unwatched_);
  }
  for (const std::string& directory : due) {
    // Its files are reported as the walk meets them: they were written while nothing watched them.
    if (auto st = addRecursively(directory, &report); !st) {
      if (common::Is(st.error(), errWatcherClosed)) return;
      logging::Errorf("iw.retryUnwatched: iw.addRecursively({}) failed: {}", directory, st.error());
    }
    // Watched at last, or gone: no longer waited for.
    std::lock_guard lock(unwatchedMu_);
    if (!unwatched_.contains(directory)) toldUnwatched_.erase(directory);
    anyUnwatched_.store(!unwatched_.empty() || !toldUnwatched_.empty());
  }
}

}  // namespace watcher
