// The services runner: the task that prepares the realtime scanner with the
// daemon configuration and runs the daemon's background services until the
// entry asks it to stop.
#pragma once

#include <functional>

#include "agent/config.h"
#include "common/channel.h"
#include "realtimeav/manager.h"
#include "scanner/realtime_scanner.h"

namespace realtimeav {

// The real host: OS and kernel release from the system's files, the file
// change facility's checks and actions on its real paths and programs.
HostFacts HostFactsOfThisHost();

// Reads the daemon configuration, gives the scanner its scan root and
// sampling settings (before anything can start it), builds the old-job
// cleaner (taking over the counts the cleanup mode left), and runs the
// cleaner, the statistics sender (reporting to the correlation service), the
// metrics writer when config.yaml names its file, and the scanner manager on
// configs as tasks of their own. On the one stop request (a reply channel) it
// tells the cleaner, the metrics writer and the statistics sender to stop
// (the sender first sends a last report when more than half a period has
// passed) and waits until every task has ended; the manager ends once configs
// is closed (the entry stops the configuration monitor first) and stops the
// scanner on its way out. Then it writes the metrics a last time, closes the
// reply and returns. applied goes to the manager.
void runScanner(scanner::RealtimeScanner& scanner, common::Chan<agent::Config> configs,
                common::Chan<common::Chan<common::Unit>> stop, const HostFacts& host,
                std::function<void()> applied = {});

}  // namespace realtimeav
