#include "watcher/fanotify_watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "logging/capture.h"
#include "logging/logging.h"
#include "patterns/matchers.h"
#include "patterns/shell_pattern.h"
#include "proc/mount_namespaces.h"
#include "proc/mountinfo.h"
#include "utils/dedup.h"
#include "utils/env.h"
#include "utils/paths.h"

namespace watcher {

namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// Whether mount lies at or on the way to the prefix directory. The prefix is
// escaped first, so that it compares exactly even when it holds "*", "?" or "[".
bool liesOnPrefixPath(const patterns::GlobMatcher& prefix, const std::string& mount) {
  common::Result<patterns::MatchResult> result = prefix.MatchDirectory(mount);
  if (!result) {
    logging::CaptureError(result.error());
    logging::Fatalf("{}", result.error());
  }
  return *result != patterns::MatchResult::NoMatch;
}

// The mount that holds the prefix directory: the longest of those at or on the
// way to it and not longer than it, the first of equal length.
const std::string* longestNonExceedingPath(const std::string& prefix, const std::vector<std::string>& mounts) {
  const patterns::GlobMatcher matcher = patterns::NewGlobMatcher(patterns::EscapeShellPattern(prefix));
  const std::string* longest = nullptr;
  for (const std::string& mount : mounts) {
    if (mount.size() > prefix.size()) continue;
    if (longest != nullptr && mount.size() <= longest->size()) continue;
    if (mount == prefix || liesOnPrefixPath(matcher, mount)) longest = &mount;
  }
  return longest;
}

// The kernel's handle of the changed file is taken in here: its status and,
// for a regular file, its header travel with the event, and the handle is
// closed on this task. Without a handle, or when its status cannot be taken,
// the consumer queries the path itself.
FileEvent inspected(kernmon::Event event) {
  FileEvent inspected{std::move(event.Name), std::nullopt, std::nullopt};
  struct stat status {};
  if (event.File && ::fstat(event.File.Get(), &status) == 0) {
    inspected.FileInfo = MakeFileInfo(status);
    inspected.Header = S_ISREG(status.st_mode) ? ReadHeader(event.File.Get()) : FileHeader{};
  }
  return inspected;
}

}  // namespace

std::chrono::milliseconds mountWatchTimeout() {
  const int64_t millis = utils::EnvDefaultInt(kMountWatchTimeoutVariable, kDefaultMountWatchTimeout.count());
  // Half the nanosecond range: a deadline of now plus the period must not overflow the clock.
  constexpr int64_t kLongest = std::chrono::nanoseconds::max().count() / 1'000'000 / 2;
  if (millis <= 0 || millis > kLongest) {
    logging::Errorf("{}={} is not a usable refresh period of the mount marks; using {} ms", kMountWatchTimeoutVariable,
                    millis, kDefaultMountWatchTimeout.count());
    return kDefaultMountWatchTimeout;
  }
  return std::chrono::milliseconds(millis);
}

std::string unescapeMountPoint(std::string_view mountPoint) {
  std::string path;
  path.reserve(mountPoint.size());
  for (size_t i = 0; i < mountPoint.size(); ++i) {
    if (mountPoint[i] == '\\' && i + 3 < mountPoint.size() && isOctalDigit(mountPoint[i + 1]) &&
        isOctalDigit(mountPoint[i + 2]) && isOctalDigit(mountPoint[i + 3])) {
      path += static_cast<char>(((mountPoint[i + 1] - '0') << 6) | ((mountPoint[i + 2] - '0') << 3) |
                                (mountPoint[i + 3] - '0'));
      i += 3;
      continue;
    }
    path += mountPoint[i];
  }
  return path;
}

std::vector<std::string> findMatchingMountPoints(const std::vector<std::string>& prefixes,
                                                 const std::vector<std::string>& mounts) {
  std::vector<std::string> found;
  for (const std::string& given : prefixes) {
    const std::string prefix = utils::AddPathSeparatorAtEndIfNone(given);
    const std::string* containing = longestNonExceedingPath(prefix, mounts);
    if (containing != nullptr) found.push_back(*containing);
    for (const std::string& mount : mounts) {
      if (!mount.starts_with(prefix)) continue;
      if (containing != nullptr && mount == *containing && mount == prefix) continue;
      found.push_back(mount);
    }
  }
  return found;
}

std::vector<std::string> filterMountPoints(const patterns::Matcher& matcher, const std::vector<std::string>& prefixes,
                                           const std::vector<std::string>& mounts) {
  std::vector<std::string> kept;
  for (const std::string& mount : mounts) {
    if (matcher.MatchDirectory(mount) != patterns::MatchResult::NoMatch) kept.push_back(mount);
  }
  return utils::RemoveDuplicates(findMatchingMountPoints(prefixes, kept));
}

void markMountPoints(const std::function<common::Status(const std::string&)>& add,
                     const std::vector<std::string>& mounts) {
  size_t marked = 0;
  for (const std::string& mount : mounts) {
    common::Status added = add(mount);
    if (added || common::IsErrno(added.error(), ENOENT)) {
      ++marked;
      logging::Tracef("fanotify: watching {}", mount);
      continue;
    }
    const common::Error reported = logging::CaptureErrorf("fw.watcher.Add({}) failed: {}", mount, added.error());
    logging::Errorf("{}", reported);
  }
  if (!mounts.empty() && marked == 0) logging::Error("all kernmon.FanotifyWatcher.Add calls failed");
}

common::Result<std::unique_ptr<FanotifyWatcher>> NewFanotifyWatcher(std::shared_ptr<const patterns::Matcher> matcher,
                                                                    std::vector<std::string> literalPrefixes) {
  common::Result<std::unique_ptr<kernmon::FanotifyWatcher>> instance =
      kernmon::NewFanotifyWatcher(kernmon::kFanotifyMarkMount);
  if (!instance) return common::Fail(instance.error());
  return std::unique_ptr<FanotifyWatcher>(
      new FanotifyWatcher(std::move(*instance), std::move(matcher), std::move(literalPrefixes)));
}

FanotifyWatcher::FanotifyWatcher(std::unique_ptr<kernmon::FanotifyWatcher> instance,
                                 std::shared_ptr<const patterns::Matcher> matcher,
                                 std::vector<std::string> literalPrefixes)
    : instance_(std::move(instance)),
      instanceFd_(instance_->Fd()),
      mountWatchTimeout_(mountWatchTimeout()),
      matcher_(std::move(matcher)),
      literalPrefixes_(std::move(literalPrefixes)) {}

FanotifyWatcher::~FanotifyWatcher() { (void)Close(); }

common::Status FanotifyWatcher::Start() {
  if (common::Status refreshed = refreshMountPoints(); !refreshed) return refreshed;
  worker_ = std::jthread([this] { logging::RunTask([this] { runWorker(); }); });
  refresher_ = std::jthread([this] { logging::RunTask([this] { runRefresher(); }); });
  return {};
}

common::Status FanotifyWatcher::Close() {
  if (closed_.exchange(true)) return {};
  done_.Close();
  // The refresher ends first: a refresh under way still marks through the
  // instance's descriptor, whose number must not be reused meanwhile.
  if (refresher_.joinable()) refresher_.join();
  common::Status closed = instance_->Close();
  if (worker_.joinable()) {
    worker_.join();  // it closes events_ once the instance has closed its channel
  } else {
    events_.Close();
  }
  // Events still buffered are dropped with their files; a closed channel never blocks.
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
  for (std::string& mount : mounts) mount = unescapeMountPoint(mount);
  return mounts;
}

}  // namespace

common::Status FanotifyWatcher::refreshSelfMountPoints() {
  common::Result<std::vector<proc::MountInfo>> table = proc::SelfMountInfo();
  if (!table) return common::Fail(common::Wrap(table.error(), "FanotifyWatcher: proc.SelfMountInfo() failed"));
  markMountPoints(
      [this](const std::string& mount) {
        common::Status added = instance_->Add(mount, kernmon::kFanotifyMarkMount);
        if (added) ++mountsMarked_;
        return added;
      },
      filterMountPoints(*matcher_, literalPrefixes_, mountPointsOf(*table)));
  return {};
}

common::Status FanotifyWatcher::refreshNamespacedMountPoints() {
  common::Result<proc::NamespaceMountInfos> namespaces = proc::ReadNamespacesMountInfo(logging::CaptureError);
  if (!namespaces) {
    return common::Fail(common::Wrap(namespaces.error(), "FanotifyWatcher: proc.ReadNamespacesMountInfo() failed"));
  }
  for (auto& [inode, ns] : *namespaces) {
    const std::vector<std::string> chosen = filterMountPoints(*matcher_, literalPrefixes_, mountPointsOf(ns.Info));
    if (!chosen.empty()) {
      common::Status marked = proc::NamespaceFanotifyMark(instanceFd_, ns.Fd.Get(), chosen, logging::CaptureError);
      if (!marked) {
        const common::Error reported = logging::CaptureErrorf("fw.addMountPointsFromNs failed: {}", marked.error());
        logging::Errorf("{}", reported);
      } else {
        mountsMarked_ += chosen.size();
        for (const std::string& mount : chosen) logging::Tracef("fanotify: watching {} in mount namespace {}", mount, inode);
      }
    }
    (void)ns.Fd.Close();
  }
  return {};
}

void FanotifyWatcher::runWorker() {
  FileEvent pending;
  bool delivered = false;
  common::Select deliver;
  deliver.Send(events_, pending, [&](bool sent) { delivered = sent; })
      .Recv(done_, [&](std::optional<common::Unit>) { delivered = false; });
  const common::Chan<kernmon::EventBatch>& batches = instance_->Events();
  while (std::optional<kernmon::EventBatch> batch = batches.Recv()) {
    for (kernmon::Event& event : *batch) {
      if (!matcher_->MatchFile(event.Name)) {
        logging::Tracef("fanotify: ignoring {}", event.Name);
        event.File.Reset();
        continue;
      }
      logging::Tracef("fanotify: event {}", event.Name);
      pending = inspected(std::move(event));
      deliver.Wait();
      if (!delivered) {
        // Once Close has begun nothing more is delivered: the files go with the batch.
        pending = FileEvent{};
        break;
      }
    }
  }
  events_.Close();
}

void FanotifyWatcher::runRefresher() {
  common::Ticker ticker(mountWatchTimeout_);
  bool stopped = false;
  common::Select wait;
  wait.Recv(done_, [&](std::optional<common::Unit>) { stopped = true; }).Tick(ticker, [this] {
    if (common::Status refreshed = refreshMountPoints(); !refreshed) {
      const common::Error reported = logging::CaptureErrorf("failed to refresh mount points: {}", refreshed.error());
      logging::Errorf("{}", reported);
    }
  });
  while (!stopped) wait.Wait();
}

}  // namespace watcher
