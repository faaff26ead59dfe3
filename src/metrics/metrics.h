// The local metrics: what the daemon has done since its services started and
// what it does now, in Prometheus' text exposition format, written every
// kWritePeriod to a file that node-exporter's textfile collector reads.
// Counters are the daemon's totals, which only grow until it restarts, never
// the statistics reports' counts, which each report resets. The file holds
// counts, states and the version: no path of a customer's, ever.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "cleaner/cleaner.h"
#include "common/channel.h"
#include "common/error.h"
#include "scanner/realtime_scanner.h"

namespace metrics {

inline constexpr std::chrono::seconds kWritePeriod{10};

// Every name begins with it.
inline constexpr std::string_view kPrefix = "velmo_realtime_av_";

// What one write shows.
struct Sample {
  std::string version;
  std::chrono::system_clock::time_point started;  // when the daemon's services started
  scanner::ScannerActivity scanner;
  cleaner::CleanupTotals cleanup;
};

// The file's text: each metric after its "# HELP" and "# TYPE" lines, in a
// fixed order; the last job's time and the last start's length only once
// there was one, the back-end only while one is started or in use.
std::string Format(const Sample& sample);

// Where the writer takes its samples from; called from the writer's task.
struct Sources {
  std::string version;
  std::chrono::system_clock::time_point started;
  std::function<scanner::ScannerActivity()> scanner;
  std::function<cleaner::CleanupTotals()> cleanup;
};

class TextfileWriter {
 public:
  // path: absolute, as the configuration checked it.
  TextfileWriter(std::string path, Sources sources);

  // The writer's task: a write at once and then every period, until stop is
  // closed.
  void Run(const common::Chan<common::Unit>& stop, std::chrono::nanoseconds period = kWritePeriod);
  // Replaces the file with a fresh sample (common::ReplaceFile, mode 0644).
  // A failure writes "failed to write metrics to <path>: <error>" at Error
  // level once per cause (its errno) until a write succeeds again, which
  // then writes "metrics written to <path> again" at Info level.
  common::Status Write();

 private:
  std::string path_;
  Sources sources_;
  std::set<int> causesLogged_;
};

}  // namespace metrics
