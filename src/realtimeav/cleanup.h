// The old-job cleaner as the daemon configures it: its settings from the
// daemon configuration file, and the cleanup mode of the program.
#pragma once

#include "cleaner/cleaner.h"
#include "config/config.h"

namespace realtimeav {

// The cleaner's part of the daemon configuration.
cleaner::CleanerSettings CleanerSettingsOf(const config::Cleanup& cleanup);

// The cleanup mode: one run of the cleaner with the age limit of the daemon
// configuration file, while the daemon is down. Gives the exit status.
int runCleanupMode();

}  // namespace realtimeav
