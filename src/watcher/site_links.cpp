#include "watcher/site_links.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace watcher {

common::Result<std::string> FollowableSiteLink(const std::string& linkPath) {
  struct stat link {};
  if (::lstat(linkPath.c_str(), &link) != 0) return common::Fail(common::PathError("lstat", linkPath, errno));
  if (!S_ISLNK(link.st_mode)) return common::Fail(common::Errorf("{} is not a symbolic link", linkPath));
  if (link.st_uid == 0) return common::Fail(common::Errorf("site link {} is owned by root: not followed", linkPath));
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(linkPath.c_str(), nullptr), &std::free);
  if (!resolved) return common::Fail(common::PathError("realpath", linkPath, errno));
  std::string target(resolved.get());
  struct stat dir {};
  if (::stat(target.c_str(), &dir) != 0) return common::Fail(common::PathError("stat", target, errno));
  if (!S_ISDIR(dir.st_mode)) {
    return common::Fail(common::Errorf("site link {} leads to {}, not a directory: not followed", linkPath, target));
  }
  if (dir.st_uid != link.st_uid) {
    return common::Fail(common::Errorf("site link {} of user {} leads to {} of user {}: not followed", linkPath,
                                       link.st_uid, target, dir.st_uid));
  }
  return target;
}

}  // namespace watcher
