// Catch-ups: walks of the watched trees that report the files changed since
// a moment from which the kernel's events may have been lost (its queue
// overflowed), told by their status-change time, which a file's owner
// cannot set back. The schedule owes one after each overflow and spaces them,
// so that a customer who overflows the queue again and again cannot keep the
// daemon walking everything without end:
//
// - Overflows while a catch-up is owed widen it (the earliest moment wins)
//   instead of owing more; one while a catch-up runs owes the next, from that
//   overflow's moment.
// - A catch-up begins at the earliest kSpacing after the one before began,
//   and no sooner after that one ended than it took: catch-ups then take at
//   most half of the walking task's time, however often the queue overflows.
//
// The back-end's first walk of a start is no catch-up, but holds the same
// floor: until it has ended, nothing before its moment counts as seen.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "common/channel.h"
#include "common/wall_time.h"
#include "watcher/watcher.h"

namespace watcher {

// How much older than a moment a file may look and still count as changed
// after it: file systems stamp changes coarsely (the kernel's clock tick, up
// to 10 ms; whole seconds on ext3's small inodes and HFS+; two seconds on
// FAT), so a change just after the moment may carry a stamp a little before it.
inline constexpr std::chrono::seconds kTimestampMargin{2};

// Whether the file's status changed at since or after, less the margin.
bool ChangedSince(const struct stat& status, common::WallTime since);

// What a catch-up found, for its log line.
struct CatchUpFound {
  uint64_t files = 0;        // changed files reported
  uint64_t directories = 0;  // directories visited
};

// Safe from any task.
class CatchUpSchedule {
 public:
  static constexpr std::chrono::seconds kSpacing{10};
  using Now = std::function<common::Clock::time_point()>;

  explicit CatchUpSchedule(Now now = common::Clock::now) : now_(std::move(now)) {}

  // Events the kernel queued after since may be lost.
  void Owe(common::WallTime since);
  // When the catch-up owed may begin; none when none is owed, or one runs,
  // or the first walk does.
  std::optional<common::Clock::time_point> Due() const;
  // Begins the catch-up owed if its time has come: the moment since which it
  // reports changes. Counted into progress.
  std::optional<common::WallTime> BeginIfDue(WatchProgress& progress);
  // The catch-up begun has ended: logs what it found and how long it took.
  void End(const CatchUpFound& found, WatchProgress& progress);

  // The first walk of a start, reporting the changes since since.
  void FirstWalkBegins(common::WallTime since);
  void FirstWalkEnded();

  // The earliest moment since which changes may not have been reported yet:
  // that of the catch-up owed or running, or of a first walk not done.
  std::optional<common::WallTime> Floor() const;

 private:
  const Now now_;
  mutable std::mutex mu_;
  std::optional<common::WallTime> owed_;
  std::optional<common::WallTime> running_;
  std::optional<common::WallTime> firstWalk_;
  std::optional<common::Clock::time_point> lastBegan_;
  common::Clock::time_point lastEnded_{};
  common::Clock::duration lastTook_{};
};

}  // namespace watcher
