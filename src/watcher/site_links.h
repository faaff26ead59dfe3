// Symbolic links the web server follows. Many hosts serve a site through a
// link in the site's place (public_html -> www), and customers link files
// and directories of their own into their sites (public_html/x.php ->
// ../private/x.php): Apache with SymLinksIfOwnerMatch or FollowSymLinks,
// nginx and PHP's own server all serve the target. The daemon follows such
// a link as the web server does, but a link is a customer's to point
// anywhere, so only a link that leads to a file or directory of the link's
// own owner counts, and never one of root's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "patterns/matcher.h"

namespace watcher {

// The directory the symbolic link at linkPath stands for, when it is to be
// watched under the link's name: the link and its target directory belong to
// the same user, and that user is not root. Otherwise an error that says why
// (not a link, dangling, not a directory, another owner), for the caller to
// log. The caller decides where links are followed at all: only where the
// watch configuration watches the link's own path.
common::Result<std::string> FollowableSiteLink(const std::string& linkPath);

// Where a link inside a site leads, when it is to be followed.
struct LinkTarget {
  std::string Path;  // the target's real path
  bool Directory = false;
  uid_t Owner = 0;
};

// The target of the symbolic link at linkPath when it is to be followed: it
// resolves to a regular file or a directory owned by the link's owner, who
// is not root. Otherwise an error that says why, for the caller to log.
common::Result<LinkTarget> FollowableLink(const std::string& linkPath);

// Whether the watch configuration admits following the link at link to
// target, by the rules of the link's name: a file as a file of that name, a
// directory as a directory of that name, unless it lies in a watched tree
// already (it is watched as it is).
bool AdmittedByItsName(const patterns::Matcher& matcher, const std::string& link, const LinkTarget& target);

// The links inside sites that a back-end follows, and the regular files
// they lead to, whose later writes are reported wherever they lie. What one
// owner has followed is bounded; the bound and each refused link are logged
// once. Safe from any task.
class FollowedLinks {
 public:
  static constexpr size_t kPerOwner = 1000;
  // Refused links remembered (and logged) at most: a customer's million
  // links to a neighbour's file take neither the log nor the memory.
  static constexpr size_t kRefusedLogged = 1000;

  explicit FollowedLinks(std::string backend) : backend_(std::move(backend)) {}

  // The link at linkPath, and where it leads (FollowableLink): the target
  // when the link is followed from now on, nothing when it is not (refused,
  // logged once per link and reason; not admitted by the rules of the
  // link's name; or past its owner's bound).
  std::optional<LinkTarget> Follow(const std::string& linkPath,
                                   const std::function<bool(const LinkTarget&)>& admitted);
  // Whether path is the real path of a regular file a followed link leads to.
  bool LeadsTo(std::string_view path) const;

 private:
  const std::string backend_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> refused_;           // link -> the reason last logged
  std::map<std::string, LinkTarget, std::less<>> links_;  // followed link -> its target
  std::set<std::string, std::less<>> files_;             // the regular files they lead to
  std::set<std::string> directories_;                    // the directories they lead to
  std::map<uid_t, size_t> byOwner_;
  std::set<uid_t> boundTold_;
  bool refusedFull_ = false;
  std::atomic<bool> anyFile_{false};
};

}  // namespace watcher
