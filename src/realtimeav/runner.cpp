#include "realtimeav/runner.h"

#include <thread>

#include "config/config.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "utils/os.h"

namespace realtimeav {

HostFacts HostFactsOfThisHost() {
  auto unsupported = [](const std::string&, const std::string&, const std::string&) { return false; };
  return HostFacts{
      .osName = [] { return utils::OsName(); },
      .osVersion = [] { return utils::OsVersion(); },
      .kernelRelease = [] { return utils::KernelRelease(); },
      .directWatcherSupported = unsupported,
      .supported = unsupported,
      .fileChangeAPIBroken = [] { return false; },
      .installed = [] { return false; },
      .installedByUs = [] { return false; },
      .remove = []() -> common::Status { return {}; },
      .runFileChangeInstallationService = [] {},
  };
}

void runScanner(scanner::RealtimeScanner& scanner, common::Chan<agent::Config> configs,
                common::Chan<common::Chan<common::Unit>> stop, const HostFacts& host) {
  const config::ReadResult read = config::ReadConfig();
  if (read.error) {
    logging::Errorf("failed to read realtime-av config: {}", *read.error);
  } else {
    logging::Tracef("using realtime config: {}", config::FormatConfig(read.config));
  }
  const config::Config& cfg = read.config;
  scanner.SetScanRoot(cfg.ScanRoot);
  scanner.SetPathsSampling({.rate = cfg.Statistics.PathsSamplingRate, .max = cfg.Statistics.PathsSamplingMax});

  // The old-job cleaner and the statistics sender join the manager here, each
  // stopped by closing a shared done channel after the stop request.
  std::jthread manager([&] { logging::RunTask([&] { manageScanner(scanner, configs, host); }); });

  std::optional<common::Chan<common::Unit>> reply = stop.Recv();
  manager.join();
  if (reply) reply->Close();
}

}  // namespace realtimeav
