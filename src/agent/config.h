// The security suite's merged agent configuration, as far as the daemon reads
// it: whether realtime scanning is on, whether the optimised back-ends may be
// used, and whether error reports may be sent.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"

namespace agent {

// The file the suite's agent writes: "velmora-merged.config" in the suite's
// configuration directory "/etc/sysconfig/velmora/".
inline constexpr std::string_view DefaultConfigPath = "/etc/sysconfig/velmora/velmora-merged.config";

// "MALWARE_SCANNING"
struct MalwareScanning {
  bool EnableScanInotify = false;     // "enable_scan_inotify": realtime scanning on, whatever the back-end
  bool OptimizeRealtimeScan = false;  // "optimize_realtime_scan": back-ends other than inotify allowed
  bool operator==(const MalwareScanning&) const = default;
};

// "ERROR_REPORTING"
struct ErrorReporting {
  bool Enable = true;  // "enable": remote error reports allowed; only the value read at start counts
  bool operator==(const ErrorReporting&) const = default;
};

// "LOGGER"
struct Logger {
  bool SyscallMonitor = false;  // "syscall_monitor": read, but nothing depends on it
  bool operator==(const Logger&) const = default;
};

// Every section is always present: one the file leaves out, or sets to null,
// keeps its defaults. A Config is a plain value, safe to copy to any task.
struct Config {
  agent::MalwareScanning MALWARE_SCANNING;
  agent::ErrorReporting ERROR_REPORTING;
  agent::Logger LOGGER;
  bool operator==(const Config&) const = default;
};

// A configuration together with the failure met while reading it, if any: on a
// failure config holds the defaults, or what was decoded before a wrong value.
struct [[nodiscard]] ReadResult {
  Config config;
  std::optional<common::Error> error;
};

// Reads the first YAML document of the file; other keys, at any level, are
// ignored. A missing file or an empty one gives the defaults and no error; a
// file that cannot be opened or read gives the defaults and that error; a
// syntax error gives the defaults and the parser's error; a value of the wrong
// type is left at its default and reported, the other values are taken.
ReadResult ReadConfig(std::string_view path = DefaultConfigPath);

}  // namespace agent
