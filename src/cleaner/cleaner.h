// The daemon's old-job cleaner: a task that deletes stale notify jobs once
// every period and keeps their counts for the statistics report, and the
// cleanup mode, one run made while the daemon is down whose counts wait in a
// statistics file until the daemon's next start takes them over. The cleanup
// lock keeps the two apart: the daemon holds it for its whole life, the
// cleanup mode runs only when it can take it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/error.h"
#include "quarvel/clean.h"
#include "quarvel/job.h"

namespace cleaner {

// ---- Fixed paths: the daemon's own directory ----

inline constexpr std::string_view kCleanupStatsPath = "/var/lib/velmo-realtime-av/cleanup.stats";
inline constexpr std::string_view kCleanupLockPath = "/var/lib/velmo-realtime-av/cleanup.lock";

// Where the cleaner works; tests point it at a directory of their own.
struct Paths {
  std::string jobDir = std::string(quarvel::notifyDir);
  std::string statsFile = std::string(kCleanupStatsPath);
  std::string lockFile = std::string(kCleanupLockPath);
};

// The cleaner's part of the daemon configuration (its "cleanup" section).
struct CleanerSettings {
  // Time between two runs; a period that is not positive counts as the default.
  std::chrono::nanoseconds Frequency = std::chrono::seconds(60);
  // A job not modified after now minus this age is old; a negative age makes
  // every job old.
  std::chrono::nanoseconds AgeCutoff = std::chrono::seconds(600);
};

// Settings as read from the daemon configuration, with the reading failure if
// any (the settings are then what the reader gave).
struct SettingsRead {
  CleanerSettings settings;
  std::optional<common::Error> error;
};
using SettingsReader = std::function<SettingsRead()>;

// What the cleaner deleted since the daemon started, the counts taken over
// from the cleanup mode included; never reset.
struct CleanupTotals {
  uint64_t JobsDeleted = 0;
  uint64_t FilesNotScanned = 0;
  bool operator==(const CleanupTotals&) const = default;
};

class JobsCleaner {
 public:
  JobsCleaner(const CleanerSettings& settings, quarvel::CleanupStats taken, std::string jobDir);
  JobsCleaner(const JobsCleaner&) = delete;
  JobsCleaner& operator=(const JobsCleaner&) = delete;

  // The cleaning task: one run every period, the first one period after the
  // start, until stop is closed. A run that fails writes "failed to delete old
  // notify jobs: <error>" at Error level and its counts are dropped.
  void Run(const common::Chan<common::Unit>& stop);

  // The counts gathered since the last call, set back to zero in the same
  // step. Safe to call from any task while Run runs.
  quarvel::CleanupStats Stats();
  // Safe from any task; Stats leaves them as they are.
  CleanupTotals Totals() const;

 private:
  void clean();

  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds cutoff_;
  const std::string jobDir_;
  mutable std::mutex m_;  // guards stats_ and totals_
  quarvel::CleanupStats stats_;
  CleanupTotals totals_;
};

// Makes the daemon's cleaner and takes over the counts the cleanup mode left:
// reads the statistics file (a missing or bad one gives zero counts, without
// a message) and deletes it, so those counts go into the first report.
JobsCleaner buildJobsCleaner(const CleanerSettings& settings, const Paths& paths = {});

// The cleanup mode; gives the program's exit status. Takes the cleanup lock
// without waiting, deletes the old jobs with the age limit that readSettings
// gives, adds the counts to those in the statistics file and releases (and
// deletes) the lock. Its messages, at Error level, go where the logger writes
// before it is configured (standard error):
//   "failed to acquire cleanup lock: <error>"          1, nothing deleted
//   "failed to read realtime-av config: <error>"       goes on with what was read
//   "failed to run old notify jobs cleanup: <error>"   1, statistics file untouched
//   "failed to write cleanup stats: <error>"           1
int doCleanup(const SettingsReader& readSettings, const Paths& paths = {});

}  // namespace cleaner
