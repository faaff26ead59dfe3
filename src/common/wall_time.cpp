/*
 * Converts a file's ctime into a wall-clock moment and picks the earlier of two optional moments.
 */
#include "common/wall_time.h"

#include <algorithm>

namespace common {

WallTime ChangeTimeOf(const struct stat& status) {
  const auto since = std::chrono::seconds(status.st_ctim.tv_sec) + std::chrono::nanoseconds(status.st_ctim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallClock::duration>(since));
}

std::optional<WallTime> Earliest(std::optional<WallTime> a, std::optional<WallTime> b) {
  // Absent loses to present; two absent give nullopt.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace common
