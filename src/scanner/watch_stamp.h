// The stamp of the last moment up to which every change the daemon watches
// had been handed to the resident scanner (the back-ends' seen marks, once
// the paths before them are in jobs). It outlives the process: a start's
// first walk reports what changed since it, which covers the downtime of an
// upgrade, a restart, or a crash and the service manager's restart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/wall_time.h"

namespace scanner {

inline constexpr std::string_view kWatchStampPath = "/var/lib/velmo-realtime-av/seen-before";

// The moment a stamp file holds: Unix seconds with nine decimals of
// fraction ("1765990800.123456789"), on one line.
common::Result<common::WallTime> ReadWatchStamp(std::string_view path = kWatchStampPath);
// Writes the stamp beside its place and renames it there, mode 0600: a
// reader finds the old stamp or the new one, never a part.
common::Status WriteWatchStamp(common::WallTime seen, std::string_view path = kWatchStampPath);

// What a start's first walk reports: the changes since `since`, and the line
// that says why (for the log).
struct ChangesToReport {
  common::WallTime since;
  std::string why;
};
// From the stamp read (or why there is none), the start's own moment, and
// the longest downtime still caught up: the stamp's moment; this start's
// for no stamp, an unreadable one or one older than maxDowntime; now for one
// in the future (the clock was set back).
ChangesToReport ChangesSinceStamp(const common::Result<common::WallTime>& stamp, common::WallTime now,
                                  std::chrono::nanoseconds maxDowntime);

}  // namespace scanner
