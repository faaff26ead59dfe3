// Waiting for a small directory tree to change, such as the one the path
// lists are written into, which may not exist yet: inotify watches on the
// directory, its subdirectories and each of its existing ancestors, so that
// the tree's creation is seen as well as a file written in it.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/fd.h"

namespace utils {

class DirChanges {
 public:
  static common::Result<DirChanges> Watch(std::string dir);

  // Blocks until something changed in the tree or on the way to it and the
  // changes have settled (none for kSettle, at most kMaxSettle after the
  // first, so that a writer of several files is seen whole), or until
  // timeout passes: true when it changed. The watches follow what was made
  // meanwhile. The time-out is the caller's net for file systems whose
  // changes inotify does not see (network ones).
  common::Result<bool> Wait(std::chrono::milliseconds timeout);

  static constexpr std::chrono::milliseconds kSettle{200};
  static constexpr std::chrono::milliseconds kMaxSettle{800};

 private:
  explicit DirChanges(std::string dir, common::Fd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  void watchWhatExists();
  // Reads what is there; true when anything was.
  common::Result<bool> drain();

  std::string dir_;
  common::Fd fd_;
  // The watched ancestors, each with the name of the next step down.
  std::unordered_map<int, std::string> ancestors_;
};

}  // namespace utils
