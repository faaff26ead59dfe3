// Many hosts serve a site through a symbolic link in the site's place
// (public_html -> www). The web server follows it, so the daemon watches the
// link's target under the link's name; but a link is a customer's to point
// anywhere, so only a link to a directory of the link's own owner counts.
#pragma once

#include <string>

#include "common/error.h"

namespace watcher {

// The directory the symbolic link at linkPath stands for, when it is to be
// watched under the link's name: the link and its target directory belong to
// the same user, and that user is not root. Otherwise an error that says why
// (not a link, dangling, not a directory, another owner), for the caller to
// log. The caller decides where links are followed at all: only where the
// watch configuration watches the link's own path.
common::Result<std::string> FollowableSiteLink(const std::string& linkPath);

}  // namespace watcher
