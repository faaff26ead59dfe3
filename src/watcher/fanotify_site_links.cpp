/*
 * Keeps the table of followed symbolic links that maps paths under a link's target back to the
 * link's name, and finds links at the tops of watched trees. SiteLinks guards its table with a
 * mutex. An atomic empty flag lets Map skip the lock when nothing is followed. Replace rebuilds
 * the table at a refresh, and Follow adds one link as it appears. FindSiteLinks walks only
 * directories leading to watched trees and reports each site-top link once.
 */
#include "watcher/fanotify_site_links.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "utils/dedup.h"
#include "utils/paths.h"
#include "utils/walk.h"
#include "watcher/site_links.h"

namespace watcher {

std::string SiteLinks::Map(std::string path) const {
  // A relaxed read is enough here, since the table itself is read only under the lock.
  if (empty_.load(std::memory_order_relaxed)) return path;
  std::lock_guard lock(mu_);
  // The path itself, then each of its parents, deepest first; never the root.
  const std::string_view view(path);
  // Example: with "/home/u/www" mapped to "/home/u/public_html", "/home/u/www/x.php" first misses
  // as a whole. Then end 11 finds "/home/u/www" and yields "/home/u/public_html/x.php". The loop
  // stops when end reaches 0.
  for (size_t end = view.size(); end != std::string_view::npos && end > 0; end = view.rfind('/', end - 1)) {
    auto it = linkOf_.find(view.substr(0, end));
    if (it != linkOf_.end()) return it->second + path.substr(end);
  }
  return path;
}

void SiteLinks::Replace(const std::vector<std::pair<std::string, std::string>>& links) {
  std::lock_guard lock(mu_);
  linkOf_.clear();
  // emplace leaves an existing key alone, so a later link to the same target is ignored.
  for (const auto& [link, target] : links) linkOf_.emplace(target, link);  // the first link to a target wins
  empty_.store(linkOf_.empty());
}

void SiteLinks::Follow(const std::string& link, const std::string& target) {
  std::lock_guard lock(mu_);
  // Entries that map to this link name are dropped, so a relinked name keeps only its new target.
  std::erase_if(linkOf_, [&](const auto& entry) { return entry.second == link; });
  linkOf_.insert_or_assign(target, link);
  empty_.store(false);
}

std::vector<std::string> SiteLinks::Targets() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> targets;
  for (const auto& [target, link] : linkOf_) targets.push_back(target);
  return targets;
}

namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Examples: "/a" and "a" give "/", and "/a/b" gives "/a".
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool IsSiteTop(const patterns::Matcher& matcher, const std::string& path) {
  if (path.empty() || path == "/") return false;
  return matcher.MatchDirectory(path) == patterns::MatchResult::Match &&
         matcher.MatchDirectory(parentOf(path)) != patterns::MatchResult::Match;
}

std::vector<FoundSiteLink> FindSiteLinks(const patterns::Matcher& matcher, const std::vector<std::string>& prefixes) {
  std::vector<FoundSiteLink> found;
  std::unordered_set<std::string> seen;  // a prefix below another lists its trees again
  for (const std::string& prefix : utils::RemoveDuplicates(prefixes)) {
    // A trailing separator is dropped except on "/" itself, which would otherwise become empty.
    const std::string root = prefix.size() > 1 ? utils::DropPathSeparatorAtEndIfAny(prefix) : prefix;
    (void)utils::Walk(root, [&](const std::string& path, const utils::WalkEntry* entry,
                                const common::Error* err) -> common::Status {
      // Unreadable or missing entries are passed over so the walk goes on.
      if (err != nullptr || entry == nullptr) return {};
      if (entry->IsDir()) {
        // Only the way to watched trees is listed.
        return matcher.MatchDirectory(path) == patterns::MatchResult::PartialMatch ? common::Status{}
                                                                                    : common::Fail(utils::SkipDir);
      }
      // The seen set stops nested prefixes from reporting the same link twice.
      if (entry->Type() == S_IFLNK && IsSiteTop(matcher, path) && seen.insert(path).second) {
        found.push_back({path, FollowableSiteLink(path)});
      }
      return {};
    });
  }
  return found;
}

}  // namespace watcher
