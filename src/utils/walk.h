// A pre-order walk of a directory tree that never follows symbolic links.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace utils {

// Returned by a visitor for a directory: do not enter it. Returned for
// anything else, it ends the walk of the enclosing directory.
inline constexpr common::Sentinel SkipDir{"skip this directory"};

// One file met by a walk. Its type comes from the directory listing where the
// file system gives it, so that a walk of a large tree costs no status query
// per file; the full status is taken when a visitor asks for it.
class WalkEntry {
 public:
  // The S_IFMT bits of the file's mode.
  mode_t Type() const { return type_; }
  bool IsDir() const { return S_ISDIR(type_); }
  bool IsRegular() const { return S_ISREG(type_); }
  // The status, taken once without following a final symbolic link; a
  // failure (the file went away, say) is an "lstat <path>: ..." error.
  common::Result<struct stat> Status() const;

 private:
  friend class SteppedWalk;
  WalkEntry(int dirFd, const char* name, const std::string& path, mode_t type)
      : dirFd_(dirFd), name_(name), path_(&path), type_(type) {}

  int dirFd_;  // the directory holding the entry, or AT_FDCWD with name the whole path
  int openFd_ = -1;  // a directory's own, while the walk has it open: its status needs no lookup
  const char* name_;
  const std::string* path_;
  mode_t type_;
  bool throughLink_ = false;
  mutable std::optional<struct stat> status_;

 public:
  // True for the root of a walk that followed the root's symbolic link: its
  // type and status are those of the directory it leads to.
  bool ReachedThroughLink() const { return throughLink_; }
};

// How many levels of directories a walk keeps open: below them it opens each
// directory by its path and closes it once listed, so a walk holds at most
// this many descriptors (and one more for a moment) at any depth. Trees of
// real sites are far shallower, and opening relative to an open parent saves
// the kernel a lookup of the whole path per directory.
inline constexpr size_t kWalkOpenLevels = 16;

// How a walk takes a root that is a symbolic link: visited as the link, or
// followed to the directory it leads to, which is walked under the link's
// name (its entries named through the link). Links below the root are never
// followed.
enum class RootLink { Visited, Followed };

// Called for every path with its entry, or with the failure met on it: entry
// is null when the file could not be identified or its directory could not be
// read; entry and err are both set when a directory could not be opened.
// Returns success, SkipDir or an error.
using WalkFunc = std::function<common::Status(const std::string& path, const WalkEntry* entry, const common::Error* err)>;

// A walk that stops after a number of visits and goes on from there at the
// next Step, so that a task can share its time between a large walk and other
// work. It keeps what Walk keeps between steps (the listings of the
// directories on the way, at most kWalkOpenLevels of them open); what changes
// in the tree meanwhile is seen as a walk in one go would see it late.
class SteppedWalk {
 public:
  explicit SteppedWalk(std::string root, RootLink rootLink = RootLink::Visited);
  ~SteppedWalk();
  SteppedWalk(SteppedWalk&&) noexcept;
  SteppedWalk& operator=(SteppedWalk&&) noexcept;

  // Calls visitor for at most visits more paths, as Walk would; true once the
  // walk has ended, with its outcome in Result.
  bool Step(const WalkFunc& visitor, size_t visits);
  const common::Status& Result() const { return result_; }
  const std::string& Root() const { return root_; }

 private:
  struct Level;
  // Visits entry and, for a directory, lists it as the next level.
  common::Status enter(WalkEntry& entry);
  bool finish(common::Status result);

  std::string root_;
  RootLink rootLink_;
  bool started_ = false;
  bool done_ = false;
  common::Status result_;
  std::vector<Level> levels_;
  std::string entryPath_;
  std::vector<char> buffer_;  // the listing buffer, shared by all levels
  const WalkFunc* visitor_ = nullptr;  // the one of the step under way
};

// Visits root and everything below it, parents before their entries, entries
// in the order the file system gives them. A directory is opened before it is
// visited and its entries are read in full before the first is visited; the
// first kWalkOpenLevels levels stay open while their entries are walked, the
// deeper ones are closed once listed, so any depth a path can name is walked.
// The first error a visitor returns ends the walk and is returned; SkipDir
// for root gives success.
common::Status Walk(const std::string& root, const WalkFunc& visitor, RootLink rootLink = RootLink::Visited);

}  // namespace utils
