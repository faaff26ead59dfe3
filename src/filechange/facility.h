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
// Its files, below kFacilityDir: the pending records (read only), the
// acknowledgement of the last record taken, and the recording switches.
inline constexpr std::string_view kEventsFile = "events";
inline constexpr std::string_view kFlushFile = "flush";
inline constexpr std::string_view kEnableFile = "enable";
inline constexpr std::string_view kMaxEventsFile = "max_events";
inline constexpr std::string_view kMinEventUidFile = "min_event_uid";
// The facility's configuration; its include= lines name the directory globs it covers.
inline constexpr std::string_view kConfigPath = "/etc/sysconfig/tarnix-fchange";
// Exists while the package is installed because this daemon installed it; only
// then does the daemon remove it.
inline constexpr std::string_view kInstalledMarkerPath = "/var/velmora/realtime-av/installed";
// The service that runs this daemon's installation mode.
inline constexpr std::string_view kInstallerService = "velmo-realtime-av-fchange-installer";

}  // namespace filechange
