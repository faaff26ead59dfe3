// The scanner manager: the one task that starts, restarts and stops the
// realtime scanner as the agent configuration asks, choosing the back-end the
// host should use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/config_monitor.h"
#include "common/channel.h"
#include "common/error.h"
#include "scanner/realtime_scanner.h"
#include "watcher/watcher.h"

namespace realtimeav {

// What the manager asks of the host and of the file change facility; the
// daemon wires the real ones (HostFactsOfThisHost), tests replace them.
struct HostFacts {
  std::function<std::string()> osName;
  std::function<std::string()> osVersion;
  std::function<common::Result<std::string>()> kernelRelease;
  std::function<bool(const std::string& os, const std::string& version, const std::string& kernel)>
      directWatcherSupported;
  std::function<bool(const std::string& os, const std::string& version, const std::string& kernel)> supported;
  std::function<bool()> fileChangeAPIBroken;
  std::function<bool()> installed;      // the facility's helper tool exists
  std::function<bool()> installedByUs;  // the daemon itself installed the facility
  std::function<common::Status()> remove;
  // The set-up action of the fcapi back-end: starts the facility's installer service.
  std::function<void()> runFileChangeInstallationService;
};

struct TargetAPI {
  watcher::API wanted;
  std::vector<watcher::API> setUp;  // back-ends whose set-up action must run now
};

// The back-end the host should use for this configuration (first rule that holds wins).
TargetAPI selectTargetAPI(const agent::MalwareScanning& scanning, const HostFacts& host);

// Follows every configuration received until configs is closed, then stops a
// running scanner. Ends the process on a failed start, restart or uninstall.
// applied, when given, is called once each configuration has been acted on
// (a start returns once its first walk is done).
void manageScanner(scanner::StartStopper& scanner, common::Chan<agent::Config> configs, const HostFacts& host,
                   const std::function<void()>& applied = {});

// Runs the monitor and logs its errors until one stop request (a reply
// channel) arrives; then stops both, which closes the monitor's channels, and
// closes the reply.
void runAgentConfigMonitor(agent::ConfigMonitor& monitor, common::Chan<common::Chan<common::Unit>> stop);

}  // namespace realtimeav
