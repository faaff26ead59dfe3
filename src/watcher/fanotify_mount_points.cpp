#include "watcher/fanotify_mount_points.h"

#include <cerrno>
#include <cstdint>

#include "logging/capture.h"
#include "logging/logging.h"
#include "patterns/matchers.h"
#include "patterns/shell_pattern.h"
#include "utils/dedup.h"
#include "utils/env.h"
#include "utils/paths.h"

namespace watcher {

namespace {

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

}  // namespace watcher
