// The six path lists the security suite's agent writes for the scanner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace scanner {

inline constexpr std::string_view kScannerConfigDir = "/etc/sysconfig/velmora/malware-filters-admin-conf/processed";

struct ScannerConfig {
  std::vector<std::string> basedirs;         // prefilter skipped below these; no final "/"
  std::vector<std::string> watchedInternal;  // directory globs
  std::vector<std::string> watchedAdmin;     // directory globs
  std::string ignoredInternal;               // one regular expression, "^$" when empty
  std::string ignoredAdmin;                  // one regular expression, "^$" when empty
  std::vector<std::string> ignoredMalware;   // literal paths, directories ending in "/"
};

// Reads the lists below dir. Errors are the file system's or the decoder's, unprefixed.
common::Result<ScannerConfig> readScannerConfig(const std::string& dir);

// The base64 lines of content, decoded; the first bad line fails the whole list.
common::Result<std::vector<std::string>> parseMalwareIgnorePaths(std::string_view content);

// The value in source-like form, for the trace log.
std::string FormatScannerConfig(const ScannerConfig& config);

}  // namespace scanner
