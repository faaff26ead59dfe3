// Moments of the wall clock, the clock that file systems stamp changes with:
// what the daemon has seen is told in it, so that it can be compared with
// the status-change times of files.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>

namespace common {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// The file's status-change time (ctime), which a file's owner cannot set
// back: any write, rename, link or change of mode sets it to now.
WallTime ChangeTimeOf(const struct stat& status);

// The earlier of two moments, either of which may be absent.
std::optional<WallTime> Earliest(std::optional<WallTime> a, std::optional<WallTime> b);

}  // namespace common
