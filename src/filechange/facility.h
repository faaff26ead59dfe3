// The fixed names of the host's file change facility (Tarnix): its kernel
// interface, its userspace package with the collector service and helper
// tool, and the daemon's own marks of what it did with them.
#pragma once

#include <string_view>

namespace filechange {

// The userspace package, installed from the updates-testing repository.
inline constexpr std::string_view kPackageName = "tarnix-fchange";
inline constexpr std::string_view kUpdatesRepo = "tarnix-updates-testing";
inline constexpr std::string_view kPackageManager = "yum";
// Started after installation and before the helper tool is used; stopped before removal.
inline constexpr std::string_view kCollectorService = "tarnix-file-change-collector";
// Present exactly while the userspace package is installed.
inline constexpr std::string_view kHelperToolPath = "/usr/bin/tarnix-backup-helper";
// The kernel interface; present on kernels that record changes themselves.
inline constexpr std::string_view kFacilityDir = "/proc/sys/fs/quillon/";
// Exists while the package is installed because this daemon installed it; only
// then does the daemon remove it.
inline constexpr std::string_view kInstalledMarkerPath = "/var/velmora/realtime-av/installed";
// The service that runs this daemon's installation mode.
inline constexpr std::string_view kInstallerService = "velmo-realtime-av-fchange-installer";

}  // namespace filechange
