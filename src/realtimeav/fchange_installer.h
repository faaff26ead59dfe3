// The daemon's installation mode (install-fchange): installs the file change
// facility's package on a host that supports it, starts its collector, waits
// until the facility works and restarts the daemon so that it picks it up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "filechange/userspace.h"
#include "utils/os.h"
#include "utils/system_files.h"

namespace realtimeav {

// The syslog tag of the installation mode: the daemon's name followed by this.
inline constexpr std::string_view kFChangeInstallerTagSuffix = "-fchange-installer";

// Where the installer looks and what it runs; the defaults are the real host's.
struct FChangeInstaller {
  filechange::Host host;
  std::string kernelReleasePath = std::string(utils::KernelReleasePath);
  std::string osReleasePath = std::string(utils::OsReleasePath);
  std::string systemReleasePath = std::string(utils::SystemReleasePath);
  // The health probe; when empty, one run of the helper tool (filechange::fcApiWorking).
  filechange::ApiCheck apiCheckFn;
  std::chrono::milliseconds healthInterval{1000};
  std::chrono::milliseconds healthTimeout{120'000};
};

// Nothing to do when the helper tool exists ("Tarnix file change API is
// already installed"). Otherwise, on a supported host, installs the package,
// starts the collector, waits until the facility works and restarts the
// service serviceName (the daemon's own), logging each step at Info level.
// Fails with the failing step's message; the steps after it do not run.
common::Status installFileChangeAPI(std::string_view serviceName, const FChangeInstaller& installer = {});

// The install-fchange mode: configures logging with the tag serviceName +
// "-fchange-installer" (and traceFile when given), installs, and gives the
// exit status: 0, or 1 after reporting and logging "failed to install file
// change API: <error>".
int doInstallFChange(std::string_view serviceName, std::string_view traceFile,
                     const FChangeInstaller& installer = {});

}  // namespace realtimeav
