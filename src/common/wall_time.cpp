#include "common/wall_time.h"

namespace common {

WallTime ChangeTimeOf(const struct stat& status) {
  const auto since = std::chrono::seconds(status.st_ctim.tv_sec) + std::chrono::nanoseconds(status.st_ctim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallClock::duration>(since));
}

}  // namespace common
