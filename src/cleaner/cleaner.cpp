/*
 * Implements the periodic cleaner and the one-shot cleanup mode around
 * quarvel::DeleteOldNotifyJobs. JobsCleaner starts from counts taken over from the statistics
 * file. Each successful run is added both to the resettable stats and to the running totals under
 * one mutex, and Stats hands the stats out while zeroing them. doCleanup runs once under the
 * cleanup lock and adds its counts to the same statistics file that buildJobsCleaner later reads
 * and deletes.
 */
#include "cleaner/cleaner.h"

#include <unistd.h>

#include <utility>

#include "logging/logging.h"
#include "utils/flock.h"

namespace cleaner {
namespace {

using std::chrono::system_clock;

// now minus age, held to the range of the clock: a huge negative age (every
// job old) must not overflow into the past.
system_clock::time_point cutoffTime(system_clock::time_point now, std::chrono::nanoseconds age) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  std::chrono::nanoseconds::rep cutoff;
  // If now minus age overflows, a negative age clamps to the latest time point (every job old) and
  // a positive one to the earliest.
  if (__builtin_sub_overflow(since.count(), age.count(), &cutoff)) {
    return age.count() < 0 ? system_clock::time_point::max() : system_clock::time_point::min();
  }
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(cutoff)));
}

// The Ticker needs a positive period; the configuration never gives another.
std::chrono::nanoseconds positiveInterval(std::chrono::nanoseconds interval) {
  // A zero or negative Frequency falls back to the default of 60 seconds.
  return interval > std::chrono::nanoseconds::zero() ? interval : CleanerSettings{}.Frequency;
}

}  // namespace

JobsCleaner::JobsCleaner(const CleanerSettings& settings, quarvel::CleanupStats taken, std::string jobDir)
    : interval_(positiveInterval(settings.Frequency)),
      cutoff_(settings.AgeCutoff),
      jobDir_(std::move(jobDir)),
      stats_(std::move(taken)),
      totals_{stats_.JobsDeleted, stats_.FilesNotScanned} {}

void JobsCleaner::Run(const common::Chan<common::Unit>& stop) {
  common::Ticker ticker(interval_);
  bool stopped = false;
  common::Select select;
  // Closing stop sets stopped. Each tick runs clean on this same thread, so two runs never
  // overlap.
  select.Recv(stop, [&](std::optional<common::Unit>) { stopped = true; }).Tick(ticker, [&] { clean(); });
  while (!stopped) select.Wait();
}

void JobsCleaner::clean() {
  quarvel::CleanupResult run = quarvel::DeleteOldNotifyJobs(cutoffTime(system_clock::now(), cutoff_), jobDir_);
  // A failed run adds nothing to stats or totals.
  if (run.error) {
    logging::Errorf("failed to delete old notify jobs: {}", *run.error);
    return;
  }
  std::lock_guard lock(m_);
  stats_.Add(run.stats);
  totals_.JobsDeleted += run.stats.JobsDeleted;
  totals_.FilesNotScanned += run.stats.FilesNotScanned;
}

quarvel::CleanupStats JobsCleaner::Stats() {
  std::lock_guard lock(m_);
  // Reading and zeroing happen under one lock, so no run's counts are lost or handed out twice.
  return std::exchange(stats_, quarvel::CleanupStats{});
}

CleanupTotals JobsCleaner::Totals() const {
  std::lock_guard lock(m_);
  return totals_;
}

JobsCleaner buildJobsCleaner(const CleanerSettings& settings, const Paths& paths) {
  quarvel::CleanupStats taken = quarvel::ReadCleanupStats(paths.statsFile).value_or(quarvel::CleanupStats{});
  (void)::unlink(paths.statsFile.c_str());
  return JobsCleaner(settings, std::move(taken), paths.jobDir);
}

int doCleanup(const SettingsReader& readSettings, const Paths& paths) {
  utils::Flock lock = utils::NewFlock(paths.lockFile);
  if (common::Status locked = lock.TryLock(); !locked) {
    logging::Errorf("failed to acquire cleanup lock: {}", locked.error());
    return 1;
  }
  // Counts of earlier runs since the daemon last started; none when unreadable.
  quarvel::CleanupStats stats = quarvel::ReadCleanupStats(paths.statsFile).value_or(quarvel::CleanupStats{});
  const SettingsRead read = readSettings();
  // A config error is only logged; the run goes on with the settings the reader gave.
  if (read.error) logging::Errorf("failed to read realtime-av config: {}", *read.error);

  int status = 0;
  quarvel::CleanupResult run =
      quarvel::DeleteOldNotifyJobs(cutoffTime(system_clock::now(), read.settings.AgeCutoff), paths.jobDir);
  if (run.error) {
    logging::Errorf("failed to run old notify jobs cleanup: {}", *run.error);
    status = 1;
  } else {
    stats.Add(run.stats);
    if (common::Status written = quarvel::WriteCleanupStats(paths.statsFile, stats); !written) {
      logging::Errorf("failed to write cleanup stats: {}", written.error());
      status = 1;
    }
  }
  (void)lock.Unlock();
  return status;
}

}  // namespace cleaner
