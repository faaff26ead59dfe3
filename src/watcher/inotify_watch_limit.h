// The inotify watch limit: raised when the kernel runs out of watches, up to
// a ceiling that bounds the kernel memory a customer can make root spend, and
// the errors of a watch that cannot be had.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace watcher {

// The system-wide limit of inotify watches, raised when the kernel runs out.
inline constexpr std::string_view kMaxUserWatchesPath = "/proc/sys/fs/inotify/max_user_watches";

// A failed raise of the watch limit: "increaseMaxUserWatches() failed: <cause>".
// Found with common::As<MaxUserWatchesError>; Unwrap gives the cause, which the
// error also wraps (IsErrno sees a refused write through it).
struct MaxUserWatchesError {
  common::Error Cause;
  std::string Message() const;
  const common::Error& Unwrap() const { return Cause; }
};

// The limit already stands at the ceiling: the daemon raises it no further.
inline constexpr common::Sentinel ErrWatchCeiling{"the inotify watch limit is at the daemon's ceiling"};
// The kernel is out of watches and raising the limit did not cure it.
inline constexpr common::Sentinel ErrWatchesExhausted{"out of inotify watches"};

// Every watch pins kernel memory that a customer can make root spend by
// making directories: about 1 KiB each (the watch and the inode and dentry
// it keeps in memory). The daemon raises the limit up to the number of
// watches a tenth of the machine's memory holds, and never past it, so that
// a customer's millions of directories cannot take the host's memory; an
// operator who wants more sets the limit himself. Never below 8192, the
// kernel's old default.
inline constexpr uint64_t kWatchCost = 1024;
int64_t MaxUserWatchesCeiling(uint64_t memoryBytes);
// The ceiling for this machine's memory.
int64_t MachineWatchCeiling();

struct WatchLimitRaise {
  int64_t from = 0;
  int64_t to = 0;
};

// Rewrites the limit file with 1.5 times its value (8192 becomes 12288), at
// most the ceiling; ErrWatchCeiling when it stands there already.
common::Result<WatchLimitRaise> increaseMaxUserWatches(std::string_view limitPath = kMaxUserWatchesPath,
                                                       int64_t ceiling = MachineWatchCeiling());

// Adds a watch with add, in at most three attempts: a missing directory or a
// missing permission is success; running out of watches raises the limit
// (logged with the old and the new value) and tries again; a refused raise is
// a MaxUserWatchesError; a limit at the ceiling, or a third attempt that also
// ran out, is ErrWatchesExhausted; any other failure is
// "InotifyWatcher.Add(<directory>) failed: <failure>".
common::Status inotifyWatcherAddSafe(const std::function<common::Status()>& add, std::string_view directory,
                                     std::string_view limitPath = kMaxUserWatchesPath,
                                     int64_t ceiling = MachineWatchCeiling());

// How often directories that could not be watched are checked instead.
inline constexpr std::chrono::seconds kUnwatchedRetryPeriod{10};

// The user namespace's own limit of watches, beside the host's.
inline constexpr std::string_view kNamespaceWatchesPath = "/proc/sys/user/max_inotify_watches";

// The most watches the daemon can have: its ceiling where it may raise the
// host's limit, else the host's limit as it stands; within a user namespace
// of lower limit, that one. Read once, at the watcher's start.
int64_t AvailableWatches(int64_t ceiling, std::string_view hostPath = kMaxUserWatchesPath,
                         std::string_view namespacePath = kNamespaceWatchesPath);

// Which limit bound, when the kernel had no watch for a directory and the
// limit could not be raised further (the reason inotifyWatcherAddSafe gave):
// "the host's limit fs.inotify.max_user_watches (8192)", "the user
// namespace's limit user.max_inotify_watches (16)" or "the daemon's ceiling
// of 2457600 watches (a tenth of the machine's memory at 1 KiB a watch)".
std::string BindingWatchLimit(const common::Error& reason, int64_t ceiling,
                              std::string_view hostPath = kMaxUserWatchesPath,
                              std::string_view namespacePath = kNamespaceWatchesPath);

}  // namespace watcher
