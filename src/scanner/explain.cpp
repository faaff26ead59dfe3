/*
 * Tells whether one path would be submitted now and names the deciding rule. The checks run in a
 * fixed order, and the first that decides returns. The order is: the path lists; the name's own
 * status without following a final link; symbolic link; regular file; root ownership; the
 * prefilter's base directories; and last, the first bytes read through a fresh open.
 */
#include "scanner/explain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "utils/files.h"

namespace scanner {
namespace {

using Rule = watcher::Config::FileRule;

std::string ListRule(Rule rule) {
  switch (rule) {
    case Rule::NotWatched:
      return "matched by no watched path list";
    case Rule::IgnoredByAdmin:
      return "ignored by the administrator's ignore list (ignored/av-admin.txt)";
    case Rule::IgnoredAsMalware:
      return "ignored by the administrator's ignored paths (ignored/av-admin-paths.txt)";
    case Rule::IgnoredInternal:
      return "ignored by the suite's ignore list (ignored/av-internal.txt)";
    case Rule::WatchedByAdmin:
    case Rule::WatchedInternal:
      break;
  }
  return "";
}

}  // namespace

Explanation Explain(const watcher::Config& lists, const Prefilter& prefilter, const std::string& path) {
  // Only the two watched rules go on to the file checks; every other rule ends the explanation
  // with its list's text.
  if (const Rule rule = lists.RuleForFile(path); rule != Rule::WatchedByAdmin && rule != Rule::WatchedInternal) {
    return {false, ListRule(rule)};
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {false, fmt::format("no status: {}", common::ErrnoText(errno))};
  if (S_ISLNK(status.st_mode)) {
    return {false, "a symbolic link: never submitted itself (a link in a site to its owner's own file or directory "
                   "is followed when it appears)"};
  }
  if (!S_ISREG(status.st_mode)) return {false, "not a regular file"};
  common::Result<bool> root = utils::IsRootOwnedS(&status);
  if (!root) return {false, fmt::format("owner unknown: {}", root.error())};
  if (*root) return {false, "owned by root"};
  // Ownership is checked before the base directories, so a root-owned file below a base directory
  // is reported as owned by root, not as submitted.
  for (const std::string& base : prefilter.IgnoredPaths()) {
    if (path.starts_with(base)) return {true, fmt::format("below the base directory {}: submitted unread", base)};
  }
  // The file looked at above, not a link put in its place since.
  const common::Fd file(utils::OpenForInspection(path, O_NOFOLLOW));
  if (!file) return {false, fmt::format("cannot be read: {}", common::ErrnoText(errno))};
  if (MatchesHeader(watcher::ReadHeader(file.Get()).View())) return {true, "its first bytes look like a script"};
  return {false, "rejected by prefilter: its first 50 bytes look like no script"};
}

}  // namespace scanner
