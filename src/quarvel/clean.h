// Stale notify jobs: jobs the resident scanner has not taken within an age
// limit are deleted and counted, the paths they listed as never scanned. The
// counts of runs made while the daemon is down are kept in a small statistics
// file until the daemon takes them over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "quarvel/job.h"

namespace quarvel {

// The counts of one or more cleaning runs.
struct CleanupStats {
  uint32_t JobsDeleted = 0;
  uint32_t FilesNotScanned = 0;  // paths listed in the deleted jobs: handed over, never scanned
  // Start and length of the last run counted; no start when no run was counted
  // (counts read back from the statistics file carry none).
  std::optional<std::chrono::system_clock::time_point> StartTime;
  std::chrono::nanoseconds Duration{0};

  // Adds other's counts (wrapping at 2^32) and takes its StartTime and Duration.
  void Add(const CleanupStats& other);
  bool operator==(const CleanupStats&) const = default;
};

// The counts of one run, with the listing error that cut it short, if any.
struct [[nodiscard]] CleanupResult {
  CleanupStats stats;
  std::optional<common::Error> error;
};

// The largest file read as a job. A job lists at most a few hundred paths;
// anything bigger is not one and is left alone unread.
inline constexpr size_t kMaxJobFileSize = 16 << 20;

// Deletes every job in dir whose modification time is not after cutoff. The
// directory is listed in batches of 100 entries; every old entry, whatever its
// name (a stale ".tmp" included), is read as a job: one that reads as a
// complete job adds its paths to FilesNotScanned and is deleted (counted even
// when the deletion fails); anything else (unreadable, a directory or other
// non-regular file, empty, truncated, too big) stays and is not counted.
// Entries are opened without waiting, so a named pipe cannot stall the run.
// A directory that cannot be opened gives zero counts and the open error; a
// listing error ends the run with the counts gathered so far.
CleanupResult DeleteOldNotifyJobs(std::chrono::system_clock::time_point cutoff, std::string_view dir = notifyDir);

// The counts of the statistics file {"jobs_deleted":N,"files_not_scanned":M}
// (a missing member counts 0), with no StartTime and a zero Duration. A file
// that is missing, unreadable or not of that form gives the error.
common::Result<CleanupStats> ReadCleanupStats(std::string_view path);

// Writes the counts in that form followed by a line end (write-only, created
// with mode 0600, truncated). The error is that of opening or writing; a
// failed close is ignored.
common::Status WriteCleanupStats(std::string_view path, const CleanupStats& stats);

}  // namespace quarvel
