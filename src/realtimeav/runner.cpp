#include "realtimeav/runner.h"

#include <functional>
#include <memory>
#include <thread>

#include "api/correlation.h"
#include "config/config.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "realtimeav/cli.h"
#include "stats/stats.h"
#include "utils/os.h"

namespace realtimeav {
namespace {

constexpr std::chrono::seconds kCorrelationTimeout{30};
constexpr std::string_view kStatsMethod = "REALTIME_AV_STATS";

// The statistics sender, delivering each report through a correlation client
// made from the reporting settings.
stats::StatsSender buildStatsSender(const config::ReadResult& read, scanner::RealtimeScanner& scanner,
                                    std::function<quarvel::CleanupStats()> cleanupStats) {
  auto correlation = std::make_shared<api::CorrelationAPI>(api::BuildCorrelationAPI(
      read.reporting.CorrelationURL, kCorrelationTimeout, {.registrationFile = read.reporting.RegistrationFile}));
  return stats::NewStatsSender({
      .Version = std::string(buildVersion),
      .Config = read.config,
      .WatcherAPIFn = [&scanner] { return scanner.API(); },
      .Period = read.config.Statistics.ReportPeriod,
      .CleanupFn = std::move(cleanupStats),
      .ScannerFn = [&scanner] { return scanner.Stats(); },
      .SendFn = [correlation](const stats::Stats& report) {
        return correlation->Send(kStatsMethod, stats::ToJSON(report));
      },
  });
}

}  // namespace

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

  // The old-job cleaner's counts take the place of these empty ones once the
  // cleaner runs here.
  stats::StatsSender statsSender = buildStatsSender(read, scanner, [] { return quarvel::CleanupStats{}; });

  // Closed once, after the stop request: ends the statistics sender (after
  // its last report, if one is due). The manager ends when configs is closed.
  common::Chan<common::Unit> done;
  std::jthread statsTask([&] { logging::RunTask([&] { statsSender.Run(done); }); });
  std::jthread manager([&] { logging::RunTask([&] { manageScanner(scanner, configs, host); }); });

  std::optional<common::Chan<common::Unit>> reply = stop.Recv();
  done.Close();
  statsTask.join();
  manager.join();
  if (reply) reply->Close();
}

}  // namespace realtimeav
