// An advisory whole-file lock (flock(2)) on one path, exclusive between
// processes and between open files of one process.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"
#include "common/fd.h"

namespace utils {

// Not for concurrent use: one owner locks and unlocks. The lock file is opened
// (created with mode 0600 when missing) on the first Lock or TryLock; letting
// the Flock go away closes it, which releases the lock but keeps the file.
// A lock counts as held only while the path still names the locked file, and
// Unlock deletes the file before it releases the lock, so a waiter woken by
// the release locks the file now at the path and never shares the lock.
class Flock {
 public:
  explicit Flock(std::string path) : path_(std::move(path)) {}
  Flock(Flock&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), locked_(std::exchange(other.locked_, false)) {}
  Flock& operator=(Flock&& other) noexcept {
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    locked_ = std::exchange(other.locked_, false);
    return *this;
  }

  const std::string& Path() const { return path_; }
  bool Locked() const { return locked_; }

  // Waits until the exclusive lock is held. The error is that of opening
  // ("open <path>: <reason>") or of locking.
  common::Status Lock();
  // Takes the exclusive lock when it is free, without waiting; the error
  // "file <path> is already locked" when another open file holds it.
  common::Status TryLock();
  // Deletes the lock file, then releases the lock and closes the file; both
  // steps always run and the first error of the two is returned.
  common::Status Unlock();

 private:
  common::Status LockWith(int operation);

  std::string path_;
  common::Fd fd_;
  bool locked_ = false;
};

inline Flock NewFlock(std::string path) { return Flock(std::move(path)); }

}  // namespace utils
