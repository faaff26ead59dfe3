#include "realtimeav/runner.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "api/correlation.h"
#include "cleaner/cleaner.h"
#include "config/config.h"
#include "filechange/userspace.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "realtimeav/cleanup.h"
#include "realtimeav/cli.h"
#include "scanner/watch_stamp.h"
#include "stats/stats.h"
#include "utils/os.h"
#include "watcher/filechange_api.h"

namespace realtimeav {
namespace {

// The runner's services, each a task of its own that ends with the panic
// capture. Wait returns once every one of them has ended.
class ServiceTasks {
 public:
  void Start(std::function<void()> body) {
    tasks_.emplace_back([body = std::move(body)] { logging::RunTask(body); });
  }
  void Wait() {
    for (std::jthread& task : tasks_) task.join();
    tasks_.clear();
  }

 private:
  std::vector<std::jthread> tasks_;
};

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

// The local metrics' writer when config.yaml names a file, counting from now.
std::optional<metrics::TextfileWriter> buildMetricsWriter(const config::Metrics& settings,
                                                          scanner::RealtimeScanner& scanner,
                                                          const cleaner::JobsCleaner& jobsCleaner) {
  if (settings.Textfile.empty()) return std::nullopt;
  return metrics::TextfileWriter(settings.Textfile,
                                 {.version = std::string(buildVersion),
                                  .started = std::chrono::system_clock::now(),
                                  .scanner = [&scanner] { return scanner.Activity(); },
                                  .cleanup = [&jobsCleaner] { return jobsCleaner.Totals(); }});
}

}  // namespace

HostFacts HostFactsOfThisHost() {
  return HostFacts{
      .osName = [] { return utils::OsName(); },
      .osVersion = [] { return utils::OsVersion(); },
      .kernelRelease = [] { return utils::KernelRelease(); },
      .directWatcherSupported =
          [](const std::string& os, const std::string& version, const std::string& kernel) {
            return filechange::DirectWatcherSupported(os, version, kernel);
          },
      .supported =
          [](const std::string& os, const std::string& version, const std::string& kernel) {
            return filechange::Supported(os, version, kernel);
          },
      .fileChangeAPIBroken = [] { return watcher::FileChangeAPIBroken(); },
      .installed = [] { return filechange::Installed(); },
      .installedByUs = [] { return filechange::InstalledByUs(); },
      .remove = [] { return filechange::Remove(); },
      .runFileChangeInstallationService = [] { filechange::runFileChangeInstallationService(); },
  };
}

void runScanner(scanner::RealtimeScanner& scanner, common::Chan<agent::Config> configs,
                common::Chan<common::Chan<common::Unit>> stop, const HostFacts& host,
                std::function<void()> applied) {
  const config::ReadResult read = config::ReadConfig();
  // A misspelt setting or section would otherwise go unnoticed.
  for (const std::string& unknown : read.unknownKeys) logging::Errorf("{}: {} (ignored)", config::ConfigPath, unknown);
  if (read.error) {
    logging::Errorf("failed to read realtime-av config {}: {}", config::ConfigPath, *read.error);
  } else {
    logging::Tracef("using realtime config: {}", config::FormatConfig(read.config));
  }
  const config::Config& cfg = read.config;
  scanner.SetScanRoot(cfg.ScanRoot);
  scanner.SetWatchStamp(std::string(scanner::kWatchStampPath), cfg.CatchUp.MaxDowntime);
  scanner.SetPathsSampling({.rate = cfg.Statistics.PathsSamplingRate, .max = cfg.Statistics.PathsSamplingMax});

  cleaner::JobsCleaner jobsCleaner = cleaner::buildJobsCleaner(CleanerSettingsOf(cfg.Cleanup));
  stats::StatsSender statsSender = buildStatsSender(read, scanner, [&jobsCleaner] { return jobsCleaner.Stats(); });
  std::optional<metrics::TextfileWriter> metricsWriter = buildMetricsWriter(cfg.Metrics, scanner, jobsCleaner);

  // Closed once, after the stop request: tells the services that run on
  // their own clock (the cleaner, the metrics writer, and the statistics
  // sender after its last report, if one is due) to end. The manager ends
  // when configs is closed.
  common::Chan<common::Unit> done;
  ServiceTasks tasks;
  tasks.Start([&] { jobsCleaner.Run(done); });
  tasks.Start([&] { statsSender.Run(done); });
  if (metricsWriter) tasks.Start([&] { metricsWriter->Run(done); });
  tasks.Start([&] { manageScanner(scanner, configs, host, applied); });

  std::optional<common::Chan<common::Unit>> reply = stop.Recv();
  done.Close();
  tasks.Wait();
  // The last counts, with the scanner stopped, are what the collector keeps
  // showing until the next start.
  if (metricsWriter) (void)metricsWriter->Write();
  if (reply) reply->Close();
}

}  // namespace realtimeav
