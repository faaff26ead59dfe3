// A pre-order walk of a directory tree that never follows symbolic links.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/error.h"

namespace utils {

// Returned by a visitor for a directory: do not enter it. Returned for
// anything else, it ends the walk of the enclosing directory.
inline constexpr common::Sentinel SkipDir{"skip this directory"};

// Called for every path with its status (taken without following a final
// symbolic link), or with the failure met on it; status and err may both be
// set when a directory could not be opened. Returns success, SkipDir or an error.
using WalkFunc = std::function<common::Status(const std::string& path, const struct stat* status, const common::Error* err)>;

// Visits root and everything below it, parents before their entries, entries
// in the order the file system gives them. A directory is opened before it is
// visited and stays open while its entries are walked, so a walk holds one
// open directory per level of depth. The first error a visitor returns ends
// the walk and is returned; SkipDir for root gives success.
common::Status Walk(const std::string& root, const WalkFunc& visitor);

}  // namespace utils
