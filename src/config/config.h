// The daemon's own configuration file, which an administrator may write:
// the scan root, the old-job cleaner's timing, the statistics' period and
// sampling, the local metrics file. Every setting has a default; the file
// only overrides.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace config {

inline constexpr std::string_view ConfigPath = "/etc/velmo-realtime-av/config.yaml";

struct Cleanup {
  // Time between two runs of the old-job cleaner; always positive.
  std::chrono::nanoseconds Frequency = std::chrono::seconds(60);
  // A notify job not modified after now minus this age is old; a negative
  // age makes every job old.
  std::chrono::nanoseconds AgeCutoff = std::chrono::seconds(600);
  bool operator==(const Cleanup&) const = default;
};

struct Statistics {
  std::chrono::nanoseconds ReportPeriod = std::chrono::hours(3);  // time between two reports; always positive
  int64_t PathsSamplingRate = 2000;  // one changed path in this many is sampled
  int64_t PathsSamplingMax = 50000;  // most paths in one sample
  bool operator==(const Statistics&) const = default;
};

struct CatchUp {
  // The longest stop after which a start reports the files changed while the
  // daemon was not watching. A day covers restarts, upgrades, crashes and a
  // night's maintenance; a host unprotected for longer needs a full scan by
  // the resident scanner, not a burst of jobs for every file changed since,
  // and a start after it reports the files changed since that start only.
  std::chrono::nanoseconds MaxDowntime = std::chrono::hours(24);  // always positive
  bool operator==(const CatchUp&) const = default;
};

struct Metrics {
  // The file the daemon's counters are written to every few seconds, in
  // Prometheus' text format, for node-exporter's textfile collector; an
  // absolute path. Empty: none is written.
  std::string Textfile;
  bool operator==(const Metrics&) const = default;
};

struct Config {
  std::string ScanRoot = "/";
  config::Cleanup Cleanup;
  config::Statistics Statistics;
  config::CatchUp CatchUp;
  config::Metrics Metrics;
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kDefaultCorrelationURL = "https://correlation.velmora.com";
inline constexpr std::string_view kDefaultRegistrationFile = "/etc/sysconfig/velmora/registration.json";

// Where the daemon reports to. Kept apart from Config, whose JSON form goes
// into every statistics report: these are neither reported nor logged.
struct Reporting {
  // The correlation service's base URL, without a trailing slash.
  std::string CorrelationURL = std::string(kDefaultCorrelationURL);
  // The error-report collector's endpoint; empty: no error reports are sent.
  std::string ErrorReportDSN;
  // The host's registration identity, kept current by the security suite's agent.
  std::string RegistrationFile = std::string(kDefaultRegistrationFile);
  bool operator==(const Reporting&) const = default;
};

// A configuration together with the failure met while reading it, if any; on
// a failure config holds what was taken before it, on top of the defaults.
struct [[nodiscard]] ReadResult {
  Config config;
  Reporting reporting;
  std::optional<common::Error> error;
  // The keys the file has and no setting reads, "line N: unknown key \"x\"".
  std::vector<std::string> unknownKeys;
};

// The value of an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> SystemEnvironment(const std::string& name);

// Reads the first YAML document of the file; unknown keys are ignored but told.
//   "scan_root" (text)                      ScanRoot, when not empty
//   "cleanup" "frequency" (integer)         Cleanup.Frequency in seconds, when above 0
//   "cleanup" "age_cutoff" (integer)        Cleanup.AgeCutoff in seconds, when not 0
//   "statistics" "report_period" (text)     Statistics.ReportPeriod: a whole number is
//                                           hours, anything else a duration text
//                                           (ParseDuration); taken when above 0
//   "statistics" "paths_sampling_rate"      Statistics.PathsSamplingRate, when above 0
//   "statistics" "paths_sampling_max"       Statistics.PathsSamplingMax, when above 0
//   "catch_up" "max_downtime" (text)        CatchUp.MaxDowntime, as report_period
//   "metrics" "textfile" (text)             Metrics.Textfile, when not empty; anything
//                                           but the absolute name of a file that is
//                                           not a directory is an error naming the
//                                           key, and leaves it empty
//   "correlation_url" (text)                Reporting.CorrelationURL, when not empty
//   "error_report_dsn" (text)               Reporting.ErrorReportDSN, when not empty
//   "registration_file" (text)              Reporting.RegistrationFile, when not empty
// The reporting settings are then overridden by the environment variables
// VELMO_CORRELATION_URL, VELMO_ERROR_REPORT_DSN and VELMO_REGISTRATION_FILE
// when they are set and not empty, whatever became of the file.
// Missing, empty or null values keep their defaults; seconds and hours beyond
// the range of nanoseconds are taken as the longest duration of their sign.
// A missing or empty file gives the defaults and no error. A file that cannot
// be read, a syntax error or a value of the wrong type gives the defaults and
// the error; an invalid duration text gives its parse error, after the scan
// root and the cleaner's values are taken (and, for the longest downtime,
// the statistics' values too); a bad metrics file gives its error after
// every other value is taken.
ReadResult ReadConfig(std::string_view path = ConfigPath, const EnvLookup& env = SystemEnvironment);

// The record in source-like form, durations as nanosecond counts:
// config.Config{ScanRoot:"/", Cleanup:config.Cleanup{Frequency:60000000000, ...}, ...,
// Metrics:config.Metrics{Textfile:""}}
std::string FormatConfig(const Config& config);

}  // namespace config
