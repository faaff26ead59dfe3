// The services runner: the task that prepares the realtime scanner with the
// daemon configuration and runs the daemon's background services until the
// entry asks it to stop.
#pragma once

#include "agent/config.h"
#include "common/channel.h"
#include "realtimeav/manager.h"
#include "scanner/realtime_scanner.h"

namespace realtimeav {

// The real host: OS and kernel release from the system's files. The file
// change facility's checks and actions are not part of this build yet: the
// facility reads as unsupported and not installed, and its actions do nothing.
HostFacts HostFactsOfThisHost();

// Reads the daemon configuration, gives the scanner its scan root and
// sampling settings (before anything can start it), and runs the statistics
// sender (reporting to the correlation service) and the scanner manager on
// configs as tasks of their own. On the one stop request (a reply channel) it
// stops the statistics sender, which first sends a last report when more
// than half a period has passed, and waits until the manager has ended, which
// happens once configs is closed (the entry stops the configuration monitor
// first), then closes the reply and returns.
void runScanner(scanner::RealtimeScanner& scanner, common::Chan<agent::Config> configs,
                common::Chan<common::Chan<common::Unit>> stop, const HostFacts& host);

}  // namespace realtimeav
