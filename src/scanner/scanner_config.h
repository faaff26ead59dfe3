// The six path lists the security suite's agent writes for the scanner.
#pragma once

#include <cstddef>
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

// The most one list may hold. The lists are written by the suite's agent and
// are mostly short, but the administrator's excluded paths can run to many
// thousands: 32 MiB holds some 300,000 paths of 100 bytes in base64 while
// bounding what a wrong file costs the start.
inline constexpr size_t kMaxListBytes = 32 * 1024 * 1024;

// Reads the lists below dir; each must be a regular file of at most
// kMaxListBytes (see common::ReadRegularFile). Errors are the file system's,
// the reader's or the decoder's, unprefixed.
common::Result<ScannerConfig> readScannerConfig(const std::string& dir);

// The base64 lines of content, decoded; the first bad line fails the whole list.
common::Result<std::vector<std::string>> parseMalwareIgnorePaths(std::string_view content);

// The value in source-like form, for the trace log.
std::string FormatScannerConfig(const ScannerConfig& config);

}  // namespace scanner
