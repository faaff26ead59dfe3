#include "watcher/fanotify_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "kernmon/file_handles.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "proc/mount_monitor.h"
#include "proc/mount_namespaces.h"
#include "proc/mountinfo.h"
#include "utils/dedup.h"
#include "utils/files.h"
#include "utils/paths.h"
#include "utils/walk.h"
#include "watcher/inspected_files.h"
#include "watcher/site_links.h"

namespace watcher {

namespace {

// The status and, for a regular file, the header of a file open as fd, read
// on the worker's task; the descriptor is the caller's to close.
FileEvent inspected(std::string path, int fd, const struct stat& status) {
  return FileEvent{std::move(path), MakeFileInfo(status), S_ISREG(status.st_mode) ? ReadHeader(fd) : FileHeader{},
                   std::nullopt};
}

// Ends the walks under way once Close has begun; never reaches a consumer.
constexpr common::Sentinel errWatcherClosed{"fanotify watcher closed"};

// How many created files wait to be decided at most: past it they are
// decided at once.
constexpr size_t kCreationsHeld = 4096;

// Reports of a walk are handed over in lots of this size.
constexpr size_t kReportLot = 256;

}  // namespace

common::Result<std::unique_ptr<FanotifyWatcher>> NewFanotifyWatcher(std::shared_ptr<const patterns::Matcher> matcher,
                                                                    std::vector<std::string> literalPrefixes,
                                                                    const EntryGroupFactory& makeEntryGroup) {
  std::optional<common::Error> noEntries;
  common::Result<std::unique_ptr<kernmon::FanotifyInstance>> instance = common::Fail(common::Error::New("not made"));
  const common::Result<QueuedEventsRaise> queues = WithQueuedEventsRaised(
      MachineQueuedEventsWanted(),
      [&] {
        common::Result<std::unique_ptr<kernmon::FanotifyEntryGroup>> entries = makeEntryGroup();
        if (!entries) noEntries = entries.error();
        instance = kernmon::NewFanotifyInstance(0, entries ? std::move(*entries) : nullptr);
      },
      kFanotifyQueuedEventsPath);
  if (!instance) return common::Fail(instance.error());
  LogQueuedEvents("fanotify", kFanotifyQueuedEventsPath, queues);
  return std::unique_ptr<FanotifyWatcher>(
      new FanotifyWatcher(std::move(*instance), std::move(noEntries), std::move(matcher), std::move(literalPrefixes)));
}

FanotifyWatcher::FanotifyWatcher(std::unique_ptr<kernmon::FanotifyInstance> instance,
                                 std::optional<common::Error> noEntries,
                                 std::shared_ptr<const patterns::Matcher> matcher,
                                 std::vector<std::string> literalPrefixes)
    : instance_(std::move(instance)),
      entries_(instance_->EntryGroup()),
      noEntries_(std::move(noEntries)),
      instanceFd_(instance_->Fd()),
      mountWatchTimeout_(mountWatchTimeout()),
      matcher_(std::move(matcher)),
      literalPrefixes_(std::move(literalPrefixes)),
      mounts_(std::make_shared<const OwnMounts>()),
      mountPoints_(std::make_shared<const std::vector<std::string>>()),
      walks_([this](const QueuedWalk& walk, const std::string& path, const utils::WalkEntry* entry,
                    const common::Error* err) { return visitTree(walk, path, entry, err); },
             [this](const QueuedWalk&, const common::Status&) { walkRoot_.clear(); }) {}

FanotifyWatcher::~FanotifyWatcher() { (void)Close(); }

common::Status FanotifyWatcher::Start() {
  // Followed from before the first refresh, so that no mount made meanwhile waits for the period.
  if (auto monitor = proc::NewMountMonitor(); monitor) {
    mountMonitor_ = std::move(*monitor);
  } else {
    logging::Errorf("fanotify: mounts made after start wait for the periodic refresh: {}", monitor.error());
  }
  if (common::Status refreshed = refreshMountPoints(); !refreshed) return refreshed;
  headerReader_ = NewBackendInspector("fanotify");
  // What changed before the marks were placed has no event: the first walk
  // reports it, between the worker's reads.
  if (changesSince_) {
    catchUps_.FirstWalkBegins(*changesSince_);
    firstWalking_ = true;
    queueTreeWalks(*changesSince_);
  }
  worker_ = std::jthread([this] { logging::RunTask([this] { runWorker(); }); });
  refresher_ = std::jthread([this] { logging::RunTask([this] { runRefresher(); }); });
  if (changesSince_) {
    common::Select()
        .Recv(firstWalkDone_, [](std::optional<common::Unit>) {})
        .Recv(done_, [](std::optional<common::Unit>) {})
        .Wait();
  }
  return {};
}

std::vector<std::string> FanotifyWatcher::watchedTrees() const {
  std::vector<std::string> trees;
  for (const std::string& prefix : literalPrefixes_) {
    const std::string tree = utils::DropPathSeparatorAtEndIfAny(prefix);
    trees.push_back(tree.empty() ? "/" : tree);
  }
  std::sort(trees.begin(), trees.end());
  trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
  // A tree below another is walked with it.
  std::vector<std::string> tops;
  for (const std::string& tree : trees) {
    const bool below = std::any_of(tops.begin(), tops.end(), [&](const std::string& top) {
      return top == "/" || (tree.starts_with(top) && tree.size() > top.size() && tree[top.size()] == '/');
    });
    if (!below) tops.push_back(tree);
  }
  for (const std::string& target : siteLinks_.Targets()) tops.push_back(target);
  for (const std::string& target : insideLinks_.Targets()) tops.push_back(target);
  return tops;
}

void FanotifyWatcher::queueTreeWalks(common::WallTime since) {
  for (const std::string& tree : watchedTrees()) {
    walks_.Add(QueuedWalk{tree, utils::RootLink::Visited, since, true});
  }
}

common::Status FanotifyWatcher::Close() {
  if (closed_.exchange(true)) return {};
  stopping_.store(true);
  done_.Close();
  // The refresher ends first: a refresh under way still marks through the
  // instance's descriptor, whose number must not be reused meanwhile.
  if (refresher_.joinable()) refresher_.join();
  if (mountMonitor_) mountMonitor_->Close();
  common::Status closed = instance_->Close();
  if (worker_.joinable()) {
    worker_.join();  // it closes events_ and errors_ once the instance has closed its channels
  } else {
    events_.Close();
    errors_.Close();
  }
  // Events still buffered are dropped; a closed channel never blocks.
  while (events_.Recv()) {
  }
  return closed;
}

common::Status FanotifyWatcher::refreshMountPoints() {
  mountsMarked_ = 0;
  common::Status self = refreshSelfMountPoints();
  common::Status namespaced = checkNamespaces_ ? refreshNamespacedMountPoints() : common::Status{};
  if (self && namespaced) {
    Progress().SetWatched(mountsMarked_);
    return {};
  }
  std::string text = self ? "<nil>" : self.error().Message();
  text += ", ";
  text += namespaced ? "<nil>" : namespaced.error().Message();
  return common::Fail(common::Error::Wrapping(self ? namespaced.error() : self.error(), std::move(text)));
}

namespace {

std::vector<std::string> mountPointsOf(const std::vector<proc::MountInfo>& table) {
  std::vector<std::string> mounts = proc::MountPoints(table);
  for (std::string& mount : mounts) mount = proc::DecodeMountPoint(mount);
  return mounts;
}

// The device of the file system holding path, not following a final link.
std::optional<dev_t> deviceOfPath(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_dev;
}

// A site link's target and the mount points below it. The mount table names
// those by the target's own path, never by the link's: the matcher passes
// over them.
std::vector<std::string> targetAndMountsBelow(const std::string& target, const std::vector<std::string>& mountPoints) {
  std::vector<std::string> found{target};
  const std::string below = utils::DropPathSeparatorAtEndIfAny(target) + "/";
  for (const std::string& mount : mountPoints) {
    if (mount.starts_with(below)) found.push_back(mount);
  }
  return utils::RemoveDuplicates(found);
}

std::string joinEntry(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

common::Status FanotifyWatcher::refreshSelfMountPoints() {
  refreshing_.store(true);
  struct Ended {
    std::atomic<bool>& refreshing;
    ~Ended() { refreshing.store(false); }
  } ended{refreshing_};
  common::Result<std::vector<proc::MountInfo>> table = proc::SelfMountInfo();
  if (!table) return common::Fail(common::Wrap(table.error(), "FanotifyWatcher: proc.SelfMountInfo() failed"));
  const std::vector<std::string> mountPoints = mountPointsOf(*table);
  const std::vector<std::string> chosen = filterMountPoints(*matcher_, literalPrefixes_, mountPoints);
  // A whole file system, whichever of its mounts (of whichever namespace) a
  // file is written through: a customer's own bind mount of a site too.
  markMountPoints(
      [this](const std::string& mount) {
        common::Status marked = markWritten(mount);
        if (marked) ++mountsMarked_;
        return marked;
      },
      chosen);

  OwnMounts mounts = OwnMounts::FromTable(*table);
  std::vector<std::pair<std::string, common::Error>> refusals;
  bool anyEntries = false;
  for (const std::string& mount : chosen) {
    std::optional<common::Error> refused;
    if (markEntries(mount, mounts, refused)) {
      anyEntries = true;
    } else if (refused) {
      refusals.emplace_back(mount, std::move(*refused));
    }
  }
  if (refreshes_.load() == 0 && (noEntries_ || (!anyEntries && !refusals.empty()))) {
    // Said once, at start, for all.
    logging::Infof("fanotify: moves and links into watched directories are not seen: {}",
                   noEntries_ ? *noEntries_ : refusals.front().second);
  } else {
    std::lock_guard lock(marksMu_);
    for (const auto& [mount, why] : refusals) {
      if (entryMarksRefused_.insert(mount).second) {
        logging::Infof("fanotify: moves and links into {} are not seen: {}", mount, why);
      }
    }
  }
  followSiteLinks(mounts, mountPoints);
  {
    std::lock_guard lock(mountsMu_);
    mounts_ = std::make_shared<const OwnMounts>(std::move(mounts));
    mountPoints_ = std::make_shared<const std::vector<std::string>>(mountPoints);
  }
  refreshes_.fetch_add(1);
  return {};
}

common::Status FanotifyWatcher::markWritten(const std::string& path) {
  if (wholeFileSystems_.load()) {
    common::Status marked = instance_->Add(path, kernmon::kFanotifyMarkFilesystem);
    if (marked) {
      if (std::optional<dev_t> device = deviceOfPath(path)) {
        std::lock_guard lock(marksMu_);
        fileSystems_.insert(*device);
      }
      return marked;
    }
    if (!common::IsErrno(marked.error(), EINVAL)) return marked;
    // A kernel that marks mounts only: the mounts of other namespaces are
    // then marked inside them, as they always were.
    wholeFileSystems_.store(false);
  }
  return instance_->Add(path, kernmon::kFanotifyMarkMount);
}

bool FanotifyWatcher::markEntries(const std::string& path, OwnMounts& mounts, std::optional<common::Error>& refused) {
  if (entries_ == nullptr) return false;
  common::Fd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!at || ::fstat(at.Get(), &status) != 0) return false;  // gone meanwhile
  common::Result<uint64_t> fsid = kernmon::FileSystemIdOf(at.Get());
  common::Status marked = fsid ? entries_->Add(path) : common::Fail(fsid.error());
  if (!marked) {
    if (!common::IsErrno(marked.error(), ENOENT)) refused = marked.error();  // a path gone is no refusal
    return false;
  }
  mounts.AddFileSystemId(*fsid, status.st_dev);
  return true;
}

void FanotifyWatcher::followSiteLinks(OwnMounts& mounts, const std::vector<std::string>& mountPoints) {
  std::vector<std::pair<std::string, std::string>> followed;
  for (FoundSiteLink& found : FindSiteLinks(*matcher_, literalPrefixes_)) {
    if (!found.Target) {
      logRefusedSiteLink(found.Link, found.Target.error());
      continue;
    }
    {
      std::lock_guard lock(marksMu_);
      refusedLinksLogged_.erase(found.Link);
    }
    const std::string& target = *found.Target;
    logging::Tracef("fanotify: following site link {} to {}", found.Link, target);
    markSiteLinkTarget(target, mountPoints, mounts);
    followed.emplace_back(found.Link, target);
  }
  siteLinks_.Replace(followed);
}

void FanotifyWatcher::markSiteLinkTarget(const std::string& target, const std::vector<std::string>& mountPoints,
                                         OwnMounts& mounts) {
  for (const std::string& path : targetAndMountsBelow(target, mountPoints)) {
    if (path != target) logging::Tracef("fanotify: watching {} below a site link's target", path);
    (void)markWritten(path);
    std::optional<common::Error> refused;
    (void)markEntries(path, mounts, refused);
  }
}

bool FanotifyWatcher::markedWhole(const std::string& path) {
  const std::optional<dev_t> device = deviceOfPath(path);
  if (!device) return false;
  std::lock_guard lock(marksMu_);
  return fileSystems_.contains(*device);
}

void FanotifyWatcher::logRefusedSiteLink(const std::string& link, const common::Error& why) {
  const std::string reason = why.Message();
  std::lock_guard lock(marksMu_);
  auto [it, added] = refusedLinksLogged_.try_emplace(link, reason);
  if (!added && it->second == reason) return;
  it->second = reason;
  logging::Errorf("fanotify: {}", reason);
}

std::shared_ptr<const OwnMounts> FanotifyWatcher::ownMounts() const {
  std::lock_guard lock(mountsMu_);
  return mounts_;
}

common::Status FanotifyWatcher::refreshNamespacedMountPoints() {
  common::Result<proc::NamespaceMountInfos> namespaces = proc::ReadNamespacesMountInfo(logging::CaptureError);
  if (!namespaces) {
    return common::Fail(common::Wrap(namespaces.error(), "FanotifyWatcher: proc.ReadNamespacesMountInfo() failed"));
  }
  std::set<dev_t> marked;
  {
    std::lock_guard lock(marksMu_);
    marked = fileSystems_;
  }
  for (auto& [inode, ns] : *namespaces) {
    // The file systems marked here are marked whole, in every namespace:
    // only mounts of the others are marked inside the namespace.
    std::vector<std::string> chosen;
    const std::vector<std::string> mountPoints = mountPointsOf(ns.Info);
    for (const std::string& mount : filterMountPoints(*matcher_, literalPrefixes_, mountPoints)) {
      // The mount on top, where several are stacked on the mount point: the last one listed.
      const size_t at = mountPoints.rend() - std::find(mountPoints.rbegin(), mountPoints.rend(), mount) - 1;
      const std::optional<dev_t> device = DeviceOfMount(ns.Info[at]);
      if (!device || !marked.contains(*device)) chosen.push_back(mount);
    }
    if (chosen.empty()) continue;
    // One namespace open at a time, however many the host holds.
    common::Result<common::Fd> nsFd = proc::OpenNamespace(inode, ns);
    if (!nsFd) continue;  // it ended since its table was read
    common::Status namespaceMarked =
        proc::NamespaceFanotifyMark(instanceFd_, nsFd->Get(), chosen, logging::CaptureError);
    if (!namespaceMarked) {
      const common::Error reported =
          logging::CaptureErrorf("fw.addMountPointsFromNs failed: {}", namespaceMarked.error());
      logging::Errorf("{}", reported);
    } else {
      mountsMarked_ += chosen.size();
      for (const std::string& mount : chosen) {
        logging::Tracef("fanotify: watching {} in mount namespace {}", mount, inode);
      }
    }
  }
  return {};
}

void FanotifyWatcher::runWorker() {
  common::Chan<kernmon::EventBatch> events = instance_->Events();
  common::Chan<kernmon::EntryBatch> entries = instance_->Entries();
  common::Chan<common::Error> errors = instance_->Errors();
  std::optional<kernmon::EventBatch> eventBatch;
  std::optional<kernmon::EntryBatch> entryBatch;
  std::optional<common::Error> err;
  bool decide = false;
  uint64_t taken = 0;  // values taken from the instance
  common::Timer catchUpDue;
  // Marks move on while nothing happens too.
  common::Ticker look(kernmon::InstanceReader::kIdleLook);
  common::Select take;
  // A closed input becomes a nil channel, which is never ready again.
  take.Recv(errors,
            [&](std::optional<common::Error> value) {
              if (value) {
                err = std::move(value);
              } else {
                errors = common::Chan<common::Error>::Nil();
              }
            })
      .Recv(entries,
            [&](std::optional<kernmon::EntryBatch> batch) {
              if (batch) {
                entryBatch = std::move(batch);
              } else {
                entries = common::Chan<kernmon::EntryBatch>::Nil();
              }
            })
      .Recv(events,
            [&](std::optional<kernmon::EventBatch> batch) {
              if (batch) {
                eventBatch = std::move(batch);
              } else {
                events = common::Chan<kernmon::EventBatch>::Nil();
              }
            })
      .OnTimer(creationTimer_, [&] { decide = true; })
      .Recv(mountWalksQueued_,
            [&](std::optional<common::Unit>) {
              std::vector<std::string> mounted;
              {
                std::lock_guard lock(mountWalksMu_);
                mounted.swap(mountWalks_);
              }
              for (const std::string& mountPoint : mounted) walks_.Add(mountPoint);
            })
      .OnTimer(catchUpDue, [] {})
      .OnTimer(heldDue_, [] {})
      .Tick(look, [] {})
      .OnTimer(walksDue_, [] {});  // last: a read waiting goes first
  walks_.ArmTimer(walksDue_);  // the first walk, queued by Start
  while (!events.IsNil() || !entries.IsNil() || !errors.IsNil()) {
    take.Wait();
    // Once Close has begun nothing more is delivered: what a batch holds goes with it.
    if (err) {
      ++taken;
      // Events may have been lost: a catch-up walk finds what they told.
      if (const auto* overflow = common::As<kernmon::QueueOverflowError>(*err)) catchUps_.Owe(overflow->Since);
      (void)common::SendUnless(done_, errors_, *err);  // dropped once closing
      err.reset();
    }
    if (entryBatch) {
      ++taken;
      (void)handleEntries(*entryBatch);
      entryBatch.reset();
    }
    if (eventBatch) {
      ++taken;
      (void)handleEvents(*eventBatch);
      eventBatch.reset();
    }
    if (decide) {
      (void)decideCreations(true);
      decide = false;
    }
    (void)lookAtHeldFiles();
    beginCatchUpIfDue();
    (void)walkTurn();
    endWalksIfDone();
    if (const std::optional<common::Clock::time_point> due = catchUps_.Due()) {
      catchUpDue.Reset(*due - common::Clock::now());
    } else {
      catchUpDue.Stop();
    }
    markSeen(taken);
  }
  events_.Close();
  errors_.Close();
}

void FanotifyWatcher::beginCatchUpIfDue() {
  if (catchingUp_) return;
  const std::optional<common::WallTime> since = catchUps_.BeginIfDue(Progress());
  if (!since) return;
  catchingUp_ = true;
  catchUpFound_ = {};
  queueTreeWalks(*since);
}

void FanotifyWatcher::endWalksIfDone() {
  if (walks_.CatchUpPending() > 0) return;
  // What they found has gone out with the turn.
  if (firstWalking_) {
    firstWalking_ = false;
    catchUps_.FirstWalkEnded();
    firstWalkDone_.Close();
  }
  if (catchingUp_) {
    catchingUp_ = false;
    catchUps_.End(catchUpFound_, Progress());
  }
}

void FanotifyWatcher::markSeen(uint64_t taken) {
  if (stopping_.load()) return;  // once closing nothing more is sent
  // A walk under way, or a creation not decided yet, may still report
  // changes from before the instance's moment.
  if (walks_.Pending() == 0 && creations_.empty()) marks_.Reached(0, taken, instance_->LastDrained());
  if (std::optional<common::WallTime> mark = marks_.Next({catchUps_.Floor(), held_.Floor(), modified_.Floor()})) {
    std::vector<FileEvent> one;
    one.push_back(FileEvent::SeenMark(*mark));
    (void)deliver(one);
  }
}

bool FanotifyWatcher::deliver(std::vector<FileEvent>& events) {
  bool open = true;
  for (std::span<FileEvent> rest(events); open && !rest.empty();) {
    rest = rest.subspan(events_.SendReady(rest));
    if (rest.empty()) break;
    open = common::SendUnless(done_, events_, rest.front());
    rest = rest.subspan(1);
  }
  events.clear();
  return open;
}

// The descriptors of a batch go to the reader together: it reads the header
// of each regular file reported and closes every one, through io_uring
// where the kernel offers it rather than two system calls a file.
bool FanotifyWatcher::handleEvents(kernmon::EventBatch& batch) {
  const std::shared_ptr<const OwnMounts> mounts = ownMounts();
  std::vector<FileEvent> written;
  written.reserve(batch.size());
  openFiles_.clear();
  headerOf_.clear();
  const auto release = [this](common::Fd& file, std::optional<size_t> reported) {
    if (!file) return;
    openFiles_.push_back(inspection::Inspector::OpenFile{file.Release(), reported.has_value()});
    headerOf_.push_back(reported.value_or(0));
  };
  for (kernmon::Event& event : batch) {
    std::string path = std::move(event.Name);
    std::optional<OpenFileStatus> status;
    if (event.File) {
      if (common::Result<OpenFileStatus> taken = StatusOf(event.File.Get())) {
        status = *taken;
        path = OwnPath(*mounts, event.File.Get(), std::move(path), *status);
      }
    }
    path = servedPath(std::move(path));
    if (!matcher_->MatchFile(path) && !links_.LeadsTo(path)) {
      logging::Tracef("fanotify: ignoring {}", path);
      release(event.File, std::nullopt);
      continue;
    }
    logging::Tracef("fanotify: event {}", path);
    if (!creations_.empty()) forgetCreation(path);
    if (!held_.Empty()) held_.Release(path);  // closed after writing
    if (!status) {
      written.push_back(FileEvent{std::move(path), std::nullopt, std::nullopt, std::nullopt});
      release(event.File, std::nullopt);
      continue;
    }
    const bool regular = S_ISREG(status->Stat.st_mode);
    written.push_back(FileEvent{std::move(path), MakeFileInfo(status->Stat), FileHeader{}, std::nullopt});
    release(event.File, regular ? std::optional<size_t>(written.size() - 1) : std::nullopt);
  }
  headers_.resize(openFiles_.size());
  headerReader_->ReadAndClose(openFiles_, headers_);
  for (size_t i = 0; i < openFiles_.size(); ++i) {
    if (openFiles_[i].read) written[headerOf_[i]].Header = HeaderOf(headers_[i]);
  }
  // What was created before these files were closed, and is still neither
  // closed nor empty, comes first.
  return decideCreations(true) && deliver(written);
}

bool FanotifyWatcher::handleEntries(kernmon::EntryBatch& batch) {
  ++entryBatches_;
  const std::shared_ptr<const OwnMounts> mounts = ownMounts();
  if (const uint64_t refreshes = refreshes_.load(); refreshes != directoriesAt_) {
    directories_.Clear();  // the mounts may have changed
    directoriesAt_ = refreshes;
  }
  for (const kernmon::EntryEvent& entry : batch) {
    if (!handleEntry(*mounts, entry)) return false;
  }
  // A creation held since an earlier batch saw this whole read go by
  // without its close after writing.
  return decideCreations(false);
}

bool FanotifyWatcher::handleEntry(const OwnMounts& mounts, const kernmon::EntryEvent& entry) {
  using kernmon::Op;
  if (kernmon::HasAny(entry.Op, Op::Write)) {
    // Written (and, merged with it, created): the close-after-write group reports it.
    modified_.Closed(entry.Key);
    if (!creations_.empty()) {
      if (auto it = creations_.find(entry.Key); it != creations_.end()) {
        creationKeys_.erase(it->second.path);
        creations_.erase(it);
      }
    }
    return true;
  }
  if (kernmon::HasAny(entry.Op, Op::Modify) && !kernmon::HasAny(entry.Op, Op::IsDir)) {
    // Its creation, when the kernel merged the two, is still decided below.
    deferModification(mounts, entry);
    if (!kernmon::HasAny(entry.Op, Op::Create | Op::Move)) return true;
  }
  const bool isDir = kernmon::HasAny(entry.Op, Op::IsDir);
  if (isDir && !kernmon::HasAny(entry.Op, Op::Move)) return true;  // a new directory: its files come one by one
  if (isDir) directories_.Clear();  // the paths below it have changed
  const std::string* directory = directoryPath(mounts, entry);
  if (directory == nullptr) return true;  // gone, or not reachable from here
  const std::string path = joinEntry(*directory, entry.Name());
  std::string reported = servedPath(path);
  if (isDir) {
    if (matcher_->MatchDirectory(reported) == patterns::MatchResult::NoMatch) return true;
    logging::Tracef("fanotify: directory moved in {}", reported);
    walks_.Add(path);
    return true;
  }
  if (IsSiteTop(*matcher_, reported)) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return siteLinkAppeared(path);
  }
  if (!matcher_->MatchFile(reported)) return true;
  if (kernmon::HasAny(entry.Op, Op::Create)) {
    rememberCreation(entry, std::move(reported));
    return true;
  }
  // Moved in: reported like a written file, whatever it holds.
  std::optional<FileEvent> moved = inspectEntry(mounts, std::string_view(entry.Key).substr(0, entry.DirectorySize),
                                                std::string(entry.Name()), reported, true);
  if (!moved) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return insideLinkAppeared(reported);
    return true;
  }
  logging::Tracef("fanotify: moved in {}", moved->Path);
  std::vector<FileEvent> one;
  one.push_back(std::move(*moved));
  return deliver(one);
}

void FanotifyWatcher::handleModification(const OwnMounts& mounts, const kernmon::EntryEvent& entry,
                                         common::Clock::time_point at) {
  const std::string* directory = directoryPath(mounts, entry);
  if (directory == nullptr) return;  // gone, or not reachable from here
  const std::string reported = servedPath(joinEntry(*directory, entry.Name()));
  if (held_.Holds(reported) || !matcher_->MatchFile(reported)) return;
  (void)held_.Hold(reported, at);
}

void FanotifyWatcher::deferModification(const OwnMounts& mounts, const kernmon::EntryEvent& entry) {
  const common::Clock::time_point now = common::Clock::now();
  const uint32_t sizes = static_cast<uint32_t>(entry.DirectorySize) << 16 | entry.TargetSize;
  if (!modified_.Add(entry.Key, sizes, now)) handleModification(mounts, entry, now);
}

bool FanotifyWatcher::lookAtHeldFiles() {
  const common::Clock::time_point now = common::Clock::now();
  if (!modified_.Empty()) {
    const std::shared_ptr<const OwnMounts> mounts = ownMounts();
    modified_.TakeDue(now, [&](const std::string& key, uint32_t sizes, common::Clock::time_point at) {
      const kernmon::EntryEvent entry{.Op = kernmon::Op::Modify,
                                      .Key = key,
                                      .DirectorySize = static_cast<uint16_t>(sizes >> 16),
                                      .TargetSize = static_cast<uint16_t>(sizes & 0xffff)};
      handleModification(*mounts, entry, at);
    });
  }
  std::vector<FileEvent> changed;
  held_.LookAtDue(now, [&](std::string path, const struct stat& status, const FileHeader& header) {
    logging::Tracef("fanotify: event {} (held open for writing)", path);
    changed.push_back(FileEvent{std::move(path), MakeFileInfo(status), header, std::nullopt});
  });
  held_.ArmTimer(heldDue_, modified_.NextDue());
  return deliver(changed);
}

const std::string* FanotifyWatcher::directoryPath(const OwnMounts& mounts, const kernmon::EntryEvent& entry) {
  const std::string_view identity = std::string_view(entry.Key).substr(0, entry.DirectorySize);
  if (const std::string* known = directories_.Find(identity)) return known;
  common::Result<OpenDirectory> resolved = ResolveDirectory(mounts, entry.Directory());
  if (!resolved) {
    if (common::IsErrno(resolved.error(), EPERM) && !handlesRefusedLogged_) {
      // A system call filter or a missing capability: no file moved or
      // linked in is ever seen, which the operator must hear of.
      handlesRefusedLogged_ = true;
      logging::Errorf("fanotify: files moved or linked into watched directories are not seen: {}", resolved.error());
    }
    logging::Tracef("fanotify: directory of {} not resolved: {}", entry.Name(), resolved.error());
    return nullptr;
  }
  directories_.Add(identity, std::move(resolved->Path));
  return directories_.Find(identity);
}

std::optional<FileEvent> FanotifyWatcher::inspectEntry(const OwnMounts& mounts, std::string_view directory,
                                                       const std::string& name, std::string reported,
                                                       bool emptyIsNews) {
  const std::span<const std::byte> bytes = std::as_bytes(std::span(directory.data(), directory.size()));
  common::Result<OpenDirectory> dir = ResolveDirectory(mounts, kernmon::FileIdentity{bytes});
  if (!dir) return std::nullopt;
  // The name itself, never a link in its place, never blocking on a FIFO.
  const common::Fd file(utils::OpenForInspectionAt(dir->Fd.Get(), name.c_str(), O_NOFOLLOW));
  struct stat status {};
  if (!file || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // An empty file with one name is still being written: its close after writing reports it.
  if (!emptyIsNews && status.st_size == 0 && status.st_nlink == 1) return std::nullopt;
  return inspected(std::move(reported), file.Get(), status);
}

common::Status FanotifyWatcher::visitTree(const QueuedWalk& walk, const std::string& path,
                                          const utils::WalkEntry* entry, const common::Error* err) {
  if (stopping_.load(std::memory_order_relaxed)) return common::Fail(errWatcherClosed);
  if (err != nullptr || entry == nullptr) return {};
  const std::string& root = walk.root;
  if (root != walkRoot_) {
    walkRoot_ = root;
    walkReported_ = servedPath(root);
  }
  const std::string name = walkReported_ + path.substr(root.size());
  if (entry->IsDir()) {
    if (matcher_->MatchDirectory(name) == patterns::MatchResult::NoMatch) return common::Fail(utils::SkipDir);
    if (catchingUp_ && walk.catchUp) ++catchUpFound_.directories;
    return {};
  }
  if (S_ISLNK(entry->Type())) {
    return insideLinkAppeared(name, walk.changedSince) ? common::Status{} : common::Fail(errWatcherClosed);
  }
  if (!entry->IsRegular()) return {};
  if (walk.changedSince) {
    // The listing's status, before anything opens the file: most files are
    // unchanged, and their status spares the match.
    const common::Result<struct stat> listed = entry->Status();
    if (!listed || !ChangedSince(*listed, *walk.changedSince)) return {};
  }
  if (!matcher_->MatchFile(name)) return {};
  const common::Fd file(utils::OpenForInspection(path, O_NOFOLLOW));
  struct stat status {};
  if (!file || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  logging::Tracef("fanotify: event {}", name);
  if (catchingUp_ && walk.catchUp) ++catchUpFound_.files;
  found_.push_back(inspected(name, file.Get(), status));
  if (found_.size() >= kReportLot && !deliver(found_)) return common::Fail(errWatcherClosed);
  return {};
}

bool FanotifyWatcher::walkTurn() {
  walks_.Turn();
  walks_.ArmTimer(walksDue_);
  return deliver(found_);
}

bool FanotifyWatcher::siteLinkAppeared(const std::string& path) {
  common::Result<std::string> target = FollowableSiteLink(path);
  if (!target) {
    logRefusedSiteLink(path, target.error());
    return true;
  }
  logging::Tracef("fanotify: following site link {} to {}", path, *target);
  {
    std::lock_guard lock(marksMu_);
    refusedLinksLogged_.erase(path);
  }
  markLinkTarget(*target);
  siteLinks_.Follow(path, *target);
  // What the target holds is served from now on under the link's name.
  walks_.Add(*target);
  return true;
}

bool FanotifyWatcher::insideLinkAppeared(const std::string& link, std::optional<common::WallTime> changedSince) {
  const std::optional<LinkTarget> target =
      links_.Follow(link, [&](const LinkTarget& to) { return AdmittedByItsName(*matcher_, link, to); });
  if (!target) return true;
  markLinkTarget(target->Path);
  if (target->Directory) {
    logging::Tracef("fanotify: following the link {} to {}", link, target->Path);
    insideLinks_.Follow(link, target->Path);
    walks_.Add(QueuedWalk{target->Path, utils::RootLink::Visited, changedSince, false});
    return true;
  }
  const common::Fd file(utils::OpenForInspection(target->Path, O_NOFOLLOW));
  struct stat status {};
  if (!file || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
  if (changedSince && !ChangedSince(status, *changedSince)) return true;
  logging::Tracef("fanotify: event {} (the link {} leads to it)", target->Path, link);
  std::vector<FileEvent> one;
  one.push_back(inspected(target->Path, file.Get(), status));
  return deliver(one);
}

std::string FanotifyWatcher::servedPath(std::string path) const {
  return insideLinks_.Map(siteLinks_.Map(std::move(path)));
}

void FanotifyWatcher::markLinkTarget(const std::string& target) {
  // The mount points of the last refresh's table. A mount made since starts a
  // refresh that finds this link and marks what lies below its target; but a
  // refresh under way may have read a newer table and looked for links before
  // this one appeared, so then the table is read afresh. While every file
  // system the link leads to is marked whole already, a link flipped over and
  // over costs no more than its checks.
  const bool refreshing = refreshing_.load();  // before the stored table: a refresh ending in between stored its own
  std::shared_ptr<const std::vector<std::string>> mountPoints;
  {
    std::lock_guard lock(mountsMu_);
    mountPoints = mountPoints_;
  }
  if (refreshing) {
    if (common::Result<std::vector<proc::MountInfo>> table = proc::SelfMountInfo(); table) {
      mountPoints = std::make_shared<const std::vector<std::string>>(mountPointsOf(*table));
    }
  }
  const std::vector<std::string> paths = targetAndMountsBelow(target, *mountPoints);
  if (!std::all_of(paths.begin(), paths.end(), [this](const std::string& at) { return markedWhole(at); })) {
    std::lock_guard lock(mountsMu_);
    OwnMounts mounts = *mounts_;
    markSiteLinkTarget(target, *mountPoints, mounts);
    mounts_ = std::make_shared<const OwnMounts>(std::move(mounts));
  }
}

void FanotifyWatcher::rememberCreation(const kernmon::EntryEvent& entry, std::string path) {
  if (creations_.size() >= kCreationsHeld) (void)decideCreations(true);
  auto [it, added] = creations_.try_emplace(entry.Key);
  if (!added) creationKeys_.erase(it->second.path);
  it->second = Creation{path, std::string(entry.Key.substr(0, entry.DirectorySize)), std::string(entry.Name()),
                        entryBatches_};
  creationKeys_.insert_or_assign(std::move(path), entry.Key);
  if (!creationTimer_.Armed()) creationTimer_.Reset(kCreationGrace);
}

void FanotifyWatcher::forgetCreation(const std::string& path) {
  auto it = creationKeys_.find(path);
  if (it == creationKeys_.end()) return;
  creations_.erase(it->second);
  creationKeys_.erase(it);
}

bool FanotifyWatcher::decideCreations(bool all) {
  if (creations_.empty()) return true;
  const std::shared_ptr<const OwnMounts> mounts = ownMounts();
  std::vector<FileEvent> linked;
  for (auto it = creations_.begin(); it != creations_.end();) {
    if (!all && it->second.batch >= entryBatches_) {
      ++it;
      continue;
    }
    Creation& creation = it->second;
    // A file that appeared already holding content, or more than one name
    // (a hard link, a temporary file linked in), is reported as written.
    if (std::optional<FileEvent> event =
            inspectEntry(*mounts, creation.directory, creation.name, creation.path, false)) {
      logging::Tracef("fanotify: linked in {}", event->Path);
      linked.push_back(std::move(*event));
    } else if (struct stat status {}; ::lstat(creation.path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      if (!insideLinkAppeared(creation.path)) return false;
    } else {
      // Still empty and open, or gone: stores through a mapping would make
      // no event, so it is looked at again until its close.
      (void)held_.Hold(creation.path, common::Clock::now());
    }
    creationKeys_.erase(creation.path);
    it = creations_.erase(it);
  }
  if (creations_.empty()) {
    creationTimer_.Stop();
  } else if (!creationTimer_.Armed()) {
    creationTimer_.Reset(kCreationGrace);
  }
  return deliver(linked);
}

void FanotifyWatcher::walkNewMounts(const std::vector<std::string>& mountPoints) {
  bool queued = false;
  for (const std::string& mountPoint : mountPoints) {
    if (!liesInWatchedTree(servedPath(mountPoint))) continue;
    logging::Tracef("fanotify: walking the new mount {}", mountPoint);
    std::lock_guard lock(mountWalksMu_);
    mountWalks_.push_back(mountPoint);
    queued = true;
  }
  if (!queued) return;
  common::Unit wake;
  common::Select().Send(mountWalksQueued_, wake, [](bool) {}).Default([] {}).Wait();
}

bool FanotifyWatcher::liesInWatchedTree(const std::string& path) const {
  if (!path.starts_with('/')) return false;
  // The walks enter a directory only when every one above it may hold watched files.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (matcher_->MatchDirectory(path.substr(0, slash)) == patterns::MatchResult::NoMatch) return false;
  }
  return matcher_->MatchDirectory(path) != patterns::MatchResult::NoMatch;
}

void FanotifyWatcher::runRefresher() {
  common::Ticker ticker(mountWatchTimeout_);
  bool stopped = false;
  auto refresh = [this] {
    if (common::Status refreshed = refreshMountPoints(); !refreshed) {
      const common::Error reported = logging::CaptureErrorf("failed to refresh mount points: {}", refreshed.error());
      logging::Errorf("{}", reported);
    }
  };
  // A mount made in the daemon's namespace refreshes at once, beside the period.
  common::Chan<common::Unit> mountsMade =
      mountMonitor_ ? mountMonitor_->Changed() : common::Chan<common::Unit>::Nil();
  common::Select wait;
  wait.Recv(done_, [&](std::optional<common::Unit>) { stopped = true; })
      .Recv(mountsMade,
            [&](std::optional<common::Unit> made) {
              if (!made) {
                mountsMade = common::Chan<common::Unit>::Nil();
                return;
              }
              const std::vector<std::string> mounted = mountMonitor_->TakeNew();
              refresh();  // reads the whole table: the new mounts are marked before they are walked
              walkNewMounts(mounted);
            })
      .Tick(ticker, refresh);
  while (!stopped) wait.Wait();
}

}  // namespace watcher
