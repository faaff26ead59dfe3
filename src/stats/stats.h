// The statistics sender: once every report period it takes (and so resets)
// the realtime scanner's and the old-job cleaner's counts, adds the back-end
// in use, the process's memory and CPU use and the daemon's version and
// configuration, and hands the report to a send function. A report that
// cannot be delivered is lost with its counts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/command.h"
#include "common/error.h"
#include "config/config.h"
#include "quarvel/clean.h"
#include "scanner/realtime_scanner.h"
#include "watcher/watcher.h"

namespace stats {

// One report. Its JSON form (ToJSON) has the members in this order.
struct Stats {
  uint32_t JobsCreated = 0;                    // "jobs_created"
  uint32_t FilesToScan = 0;                    // "files_to_scan"
  uint32_t FilesFiltered = 0;                  // "files_filtered"
  std::vector<std::string> PathsToScanSample;  // "paths_to_scan_sample", [] when empty
  uint32_t JobsDeleted = 0;                    // "jobs_deleted"
  uint32_t FilesNotScanned = 0;                // "files_not_scanned"
  uint32_t QueueOverflows = 0;                 // "queue_overflows"
  uint32_t DirectoriesNotWatched = 0;          // "directories_not_watched": inotify had no watch for them
  uint32_t CatchUps = 0;                       // "catch_ups": walks for what a queue overflow lost
  double RunningTime = 0;                      // "running_time": seconds since the sender was made
  std::string WatcherType;                     // "watcher_type": the back-end's name
  uint64_t RSS = 0;                            // "rss": resident memory in KiB
  uint64_t HeapAlloc = 0;                      // "heap_alloc": heap bytes allocated and not freed
  double Period = 0;                           // "period": seconds this report covers
  int64_t PurgeTimestamp = 0;                  // "purge_timestamp": Unix seconds of the cleaner's last run
  double PurgeDuration = 0;                    // "purge_duration": its length in seconds
  std::string Version;                         // "version"
  std::string Config;                          // "config": the configuration as JSON text
  double UserCPU = 0;                          // "user_cpu": seconds in user mode since the start
  double SystemCPU = 0;                        // "system_cpu": seconds in kernel mode since the start
};

nlohmann::ordered_json ToJSON(const Stats& stats);

// "purge_timestamp" when the cleaner counted no run: the zero time of year 1
// in Unix seconds.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// The configuration as compact JSON with the record's field names as keys and
// durations as whole nanoseconds; empty when it cannot be encoded.
std::string ConfigText(const config::Config& config);

// Where the process's own stat and status files are: "<procDir>/<pid>/stat"
// and "<procDir>/<pid>/status".
struct ProcessFiles {
  std::string procDir = "/proc";
  pid_t pid = ::getpid();
};

// What the runner gives.
struct StatsSenderOptions {
  std::string Version;
  config::Config Config;
  std::function<watcher::API()> WatcherAPIFn;
  std::chrono::nanoseconds Period{0};
  std::function<quarvel::CleanupStats()> CleanupFn;
  std::function<scanner::ScannerStats()> ScannerFn;
  std::function<common::Status(const Stats&)> SendFn;
};

// The host around the sender, replaceable in tests.
struct SenderHost {
  ProcessFiles files{};
  common::CommandFactory run = common::RunCommand;  // asks getconf for the clock-tick rate
  std::function<common::Clock::time_point()> now = [] { return common::Clock::now(); };
};

class StatsSender {
 public:
  StatsSender(StatsSenderOptions options, SenderHost host);

  // The sender's task: a report every Period, each claiming the full period,
  // until stop is closed. At the stop, a last report covers the time since
  // the previous one when that is more than half a period.
  void Run(const common::Chan<common::Unit>& stop);
  // Builds one report for period and hands it to the send function; a
  // failure writes "failed to send stats: <error>" at Error level.
  void send(std::chrono::nanoseconds period);
  // Takes the cleaner's counts, then the scanner's (both reset), and reads
  // the process's figures. Unreadable process files write "failed to read
  // process <pid> stat: <error>" (or "status") at Error level and give zeros.
  Stats buildStats(std::chrono::nanoseconds period);

  std::string Version;
  std::string Config;
  common::Clock::time_point StartTime;
  std::function<watcher::API()> WatcherAPIFn;
  std::chrono::nanoseconds Period;

 private:
  uint64_t clocksPerSec_;
  std::function<quarvel::CleanupStats()> cleanupFn_;
  std::function<scanner::ScannerStats()> scannerFn_;
  std::function<common::Status(const Stats&)> sendFn_;
  SenderHost host_;
};

// Encodes the configuration text, notes the start time and reads the clock
// ticks per second once.
StatsSender NewStatsSender(StatsSenderOptions options, SenderHost host = {});

}  // namespace stats
