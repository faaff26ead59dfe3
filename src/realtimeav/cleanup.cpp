/*
 * Turns the configuration's cleanup section into cleaner settings, and runs one cleaner pass with
 * them.
 */
#include "realtimeav/cleanup.h"

namespace realtimeav {

cleaner::CleanerSettings CleanerSettingsOf(const config::Cleanup& cleanup) {
  return cleaner::CleanerSettings{.Frequency = cleanup.Frequency, .AgeCutoff = cleanup.AgeCutoff};
}

int runCleanupMode() {
  return cleaner::doCleanup([] {
    config::ReadResult read = config::ReadConfig();
    // The read error is passed on beside the settings and is not checked here.
    return cleaner::SettingsRead{.settings = CleanerSettingsOf(read.config.Cleanup), .error = std::move(read.error)};
  });
}

}  // namespace realtimeav
