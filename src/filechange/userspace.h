// Whether the host can use the file change facility, whether its userspace
// package is installed (and by whom), its removal, its collector service, and
// the start of the installer service.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/command.h"
#include "common/error.h"
#include "filechange/facility.h"
#include "service/service.h"

namespace filechange {

// Where the facility's pieces are and how outside programs run; the defaults
// are the real host's, tests point them elsewhere.
struct Host {
  std::string helperTool = std::string(kHelperToolPath);
  std::string facilityDir = std::string(kFacilityDir);
  std::string installedMarker = std::string(kInstalledMarkerPath);
  common::CommandFactory run = common::RunCommand;  // the package manager
  service::Tools services;                          // start and stop of services
};

// The helper tool exists: the userspace package is installed.
bool Installed(const Host& host = {});
// The installed marker exists: this daemon installed the package.
bool InstalledByUs(const Host& host = {});

// The command-driven form can be installed: OS id "tarnix", a version that
// begins with "7", and a kernel release matching "^3.10.0.*qzv.*$" (the dots
// match any character). id and version are the OS release's ID and
// VERSION_ID in lower case; kernel is the trimmed kernel release.
bool Supported(std::string_view id, std::string_view version, std::string_view kernel);

// The direct form can be used: the facility directory is a directory, OS id
// "tarnix" with a version that begins with "7" or "8", a kernel release that
// begins with "4.18." and contains "qzv", and the helper tool absent (once the
// userspace package is installed the direct form is not used).
bool DirectWatcherSupported(std::string_view id, std::string_view version, std::string_view kernel,
                            const Host& host = {});

// Writes the installed marker (empty, mode 0644; its failure is returned and
// nothing is run), then installs the package from the updates-testing
// repository. On failure the marker is removed again, "stdout+stderr:
// <output>" is logged at Error level, and the error is "failed to install
// tarnix-fchange: command <program path> -y install tarnix-fchange
// --enablerepo=tarnix-updates-testing failed: <reason>".
common::Status Install(const Host& host = {});

// Stops the collector (its failure ignored) and erases the package. On
// success the installed marker is removed (its failure ignored). On failure
// "stdout+stderr: <output>" is logged at Error level, and the error is
// "failed to uninstall tarnix-fchange: command <program path> -y erase
// tarnix-fchange failed: <reason>"; the marker stays.
common::Status Remove(const Host& host = {});

// Start and stop of the collector service; the service control's error.
common::Status StartCollector(const Host& host = {});
common::Status StopCollector(const Host& host = {});

// One probe of the facility: runs the helper tool with "-t" and the current
// Unix time (directly, not through host.run) and succeeds when it exits with
// status 0. A start failure is returned as it is; a failed run is "wait err:
// <failure>, read stderr err: <nil>, stderr: <what it wrote there>".
common::Status fcApiWorking(const Host& host = {});

// A probe as Working calls it: success means the facility works.
using ApiCheck = std::function<common::Status()>;

// Probes every interval, the first one interval after the call, until a probe
// succeeds (success) or the time-out passes: then the last probe's failure,
// or "fc api is not working" when none ran. Each failed probe is logged at
// Trace level as "fc api is not working: <failure>".
common::Status Working(std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                       const ApiCheck& apiCheckFn);
common::Status Working(std::chrono::milliseconds interval, std::chrono::milliseconds timeout, const Host& host = {});

// The manager's action when the command-driven form is wanted but missing:
// logs "Starting file change service installer..." and starts the installer
// service; a failure is reported and logged at Info level as "failed to start
// velmo-realtime-av-fchange-installer: <error>". A panic on the way is
// reported and logged at Error level as "panic during file change service
// installation: <what>"; the caller goes on in every case.
void runFileChangeInstallationService(const Host& host = {});

}  // namespace filechange
