/*
 * Decides which symbolic links a back-end follows. The shared check resolves a link and accepts
 * only a regular file or directory that has the same owner as the link, where that owner is not
 * root; site links are then narrowed to directories. FollowedLinks keeps its tables under one
 * mutex. It refuses directories that hold their own link, bounds the links followed per owner and
 * the refusals remembered, and records the target files that LeadsTo checks.
 */
#include "watcher/site_links.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "logging/logging.h"

namespace watcher {

namespace {

// Example: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// FollowableLink, the link called what in the reasons.
common::Result<LinkTarget> followable(const std::string& linkPath, std::string_view what) {
  struct stat link {};
  if (::lstat(linkPath.c_str(), &link) != 0) return common::Fail(common::PathError("lstat", linkPath, errno));
  if (!S_ISLNK(link.st_mode)) return common::Fail(common::Errorf("{} is not a symbolic link", linkPath));
  // Only the link's owner is tested against root, but the target must then have that same owner,
  // so a root-owned target is refused as well.
  if (link.st_uid == 0) return common::Fail(common::Errorf("{} {} is owned by root: not followed", what, linkPath));
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(linkPath.c_str(), nullptr), &std::free);
  if (!resolved) return common::Fail(common::PathError("realpath", linkPath, errno));
  LinkTarget target{resolved.get(), false, link.st_uid};
  struct stat status {};
  if (::stat(target.Path.c_str(), &status) != 0) return common::Fail(common::PathError("stat", target.Path, errno));
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    return common::Fail(common::Errorf("{} {} leads to {}, neither a regular file nor a directory: not followed", what,
                                       linkPath, target.Path));
  }
  if (status.st_uid != link.st_uid) {
    return common::Fail(common::Errorf("{} {} of user {} leads to {} of user {}: not followed", what, linkPath,
                                       link.st_uid, target.Path, status.st_uid));
  }
  target.Directory = S_ISDIR(status.st_mode);
  return target;
}

}  // namespace

common::Result<std::string> FollowableSiteLink(const std::string& linkPath) {
  common::Result<LinkTarget> target = followable(linkPath, "site link");
  if (!target) return common::Fail(target.error());
  if (!target->Directory) {
    return common::Fail(
        common::Errorf("site link {} leads to {}, not a directory: not followed", linkPath, target->Path));
  }
  return std::move(target->Path);
}

common::Result<LinkTarget> FollowableLink(const std::string& linkPath) { return followable(linkPath, "link"); }

bool AdmittedByItsName(const patterns::Matcher& matcher, const std::string& link, const LinkTarget& target) {
  if (!target.Directory) return matcher.MatchFile(link);
  return matcher.MatchDirectory(link) != patterns::MatchResult::NoMatch &&
         matcher.MatchDirectory(target.Path) != patterns::MatchResult::Match;
}

std::optional<LinkTarget> FollowedLinks::Follow(const std::string& linkPath,
                                                const std::function<bool(const LinkTarget&)>& admitted) {
  common::Result<LinkTarget> target = FollowableLink(linkPath);
  if (target && target->Directory) {
    // A directory at or above the link would lead the walk round in circles.
    const std::unique_ptr<char, decltype(&std::free)> here(::realpath(parentOf(linkPath).c_str(), nullptr), &std::free);
    const std::string_view within = here ? std::string_view(here.get()) : std::string_view();
    // Refuses a target that is the link's own directory, an ancestor of it, or "/", and refuses
    // when the parent cannot be resolved. Appending "/" keeps "/a/bc" from counting as lying under
    // "/a/b".
    if (!here || within == target->Path || target->Path == "/" || within.starts_with(target->Path + "/")) {
      target =
          common::Fail(common::Errorf("link {} leads to {}, which holds it: not followed", linkPath, target->Path));
    }
  }
  // A link that the caller's rule does not admit is neither logged nor remembered as refused.
  if (target && !admitted(*target)) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!target) {
    const std::string reason = target.error().Message();
    // Once kRefusedLogged links are remembered, a new refused link is dropped without logging, and
    // only the first such drop is logged; links already remembered are still updated.
    if (refused_.size() >= kRefusedLogged && !refused_.contains(linkPath)) {
      if (!std::exchange(refusedFull_, true)) {
        logging::Errorf("{}: {} links refused: others refused are not logged", backend_, kRefusedLogged);
      }
      return std::nullopt;
    }
    auto [it, added] = refused_.try_emplace(linkPath, reason);
    // A link refused again is logged again only when its reason has changed.
    if (added || it->second != reason) {
      it->second = reason;
      logging::Errorf("{}: {}", backend_, reason);
    }
    return std::nullopt;
  }
  // Following a link clears its earlier refusal, so a later refusal is logged anew.
  refused_.erase(linkPath);
  // A link already followed to the same target returns at once, without counting again against its
  // owner's bound.
  if (auto known = links_.find(linkPath); known != links_.end() && known->second.Path == target->Path) return *target;
  // A directory is walked under one link's name only.
  if (target->Directory && !directories_.insert(target->Path).second) return std::nullopt;
  size_t& count = byOwner_[target->Owner];
  if (count >= kPerOwner) {
    if (boundTold_.insert(target->Owner).second) {
      logging::Errorf("{}: {} links of uid {} followed: its others are not", backend_, kPerOwner, target->Owner);
    }
    return std::nullopt;
  }
  ++count;
  links_.insert_or_assign(linkPath, *target);
  if (!target->Directory) {
    files_.insert(target->Path);
    // anyFile_ lets LeadsTo skip the lock while no followed link leads to a file; nothing sets it
    // back to false.
    anyFile_.store(true);
  }
  return *target;
}

bool FollowedLinks::LeadsTo(std::string_view path) const {
  if (!anyFile_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(mu_);
  return files_.contains(path);
}

}  // namespace watcher
