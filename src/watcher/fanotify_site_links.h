// The site links the fanotify back-end follows. fanotify names a file by the
// path the kernel has for it, which for a site served through a symbolic
// link in its place (public_html -> www) is the link's target (~/www/x.php):
// a path no watched glob matches. The back-end maps such paths back under
// the link's name, for the links FollowableSiteLink allows at the top of a
// watched tree, found at each refresh and as they are made.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "patterns/matcher.h"
#include "watcher/fanotify_paths.h"

namespace watcher {

class SiteLinks {
 public:
  // The path under the link's name for a path at or below a followed link's
  // target (the deepest, when targets nest); otherwise the path as it is.
  std::string Map(std::string path) const;
  // Replaces the table: each followed link with its target.
  void Replace(const std::vector<std::pair<std::string, std::string>>& links);
  // Follows one more link (in place of any other to the same target or of
  // the same name).
  void Follow(const std::string& link, const std::string& target);
  std::vector<std::string> Targets() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string, common::TextHash, std::equal_to<>> linkOf_;  // target -> link
  std::atomic<bool> empty_{true};
};

// Whether a symbolic link at path would stand where a site is: a directory
// the watch configuration watches whole (Match) in one that it does not, the
// top of a watched tree. Links anywhere else are never followed.
bool IsSiteTop(const patterns::Matcher& matcher, const std::string& path);

// A symbolic link found at the top of a watched tree, with FollowableSiteLink's
// answer for it: the target to follow, or why not.
struct FoundSiteLink {
  std::string Link;
  common::Result<std::string> Target;
};

// The links at the top of watched trees below the prefixes. Only the
// directories on the way to watched trees are listed, never the trees.
std::vector<FoundSiteLink> FindSiteLinks(const patterns::Matcher& matcher, const std::vector<std::string>& prefixes);

}  // namespace watcher
