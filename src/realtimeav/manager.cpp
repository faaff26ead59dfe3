/*
 * selectTargetAPI turns one configuration and the HostFacts into the wanted back-end plus any
 * set-up to run. manageScanner applies that to each configuration from its channel, keeping in two
 * locals whether the scanner runs and with which back-end. runAgentConfigMonitor runs the
 * configuration monitor and its error logger on threads until a stop request arrives.
 */
#include "realtimeav/manager.h"

#include <thread>

#include "logging/capture.h"
#include "logging/logging.h"

namespace realtimeav {

TargetAPI selectTargetAPI(const agent::MalwareScanning& scanning, const HostFacts& host) {
  // With optimization off, the checks below are skipped, including the kernel read.
  if (!scanning.OptimizeRealtimeScan) return {watcher::API::Inotify, {}};
  const std::string os = host.osName();
  const std::string version = host.osVersion();
  std::string kernel;
  // An unreadable kernel release is reported and leaves kernel empty for the checks.
  if (common::Result<std::string> release = host.kernelRelease()) {
    kernel = std::move(*release);
  } else {
    logging::CaptureError(release.error());
  }
  if (host.directWatcherSupported(os, version, kernel)) return {watcher::API::FCAPIDirect, {}};
  if (host.supported(os, version, kernel)) {
    if (host.fileChangeAPIBroken()) return {watcher::API::Inotify, {}};
    if (host.installed()) return {watcher::API::FCAPI, {}};
    // Supported but not installed: run on inotify now and start the facility's installer. Once a
    // later configuration finds it installed, the wanted back-end becomes FCAPI and the manager
    // restarts the scanner.
    return {watcher::API::Inotify, {watcher::API::FCAPI}};
  }
  // An unsupported tarnix host stays on inotify; every other OS gets fanotify.
  if (os == "tarnix") return {watcher::API::Inotify, {}};
  return {watcher::API::Fanotify, {}};
}

void manageScanner(scanner::StartStopper& scanner, common::Chan<agent::Config> configs, const HostFacts& host,
                   const std::function<void()>& applied) {
  bool scannerRunning = false;
  watcher::API currentAPI = watcher::API::Inotify;
  while (std::optional<agent::Config> config = configs.Recv()) {
    const agent::MalwareScanning& scanning = config->MALWARE_SCANNING;
    // The uninstall runs before the selection, which in this case always picks inotify.
    if (!scanning.OptimizeRealtimeScan && host.installedByUs()) {
      logging::Trace(
          "MALWARE_SCANNING.optimize_realtime_scan was disabled and TX FC API package was installed by "
          "velmo-realtime-av earlier");
      logging::Trace("uninstalling Tarnix file change API package (tarnix-fchange)");
      if (common::Status removed = host.remove(); !removed) {
        logging::Fatalf("failed to uninstall file change API: {}", removed.error());
      }
    }
    const TargetAPI target = selectTargetAPI(scanning, host);
    for (watcher::API api : target.setUp) {
      if (api == watcher::API::FCAPI) host.runFileChangeInstallationService();
    }
    const std::string_view wanted = watcher::APIName(target.wanted);
    if (scanning.EnableScanInotify) {
      if (!scannerRunning) {
        logging::Infoln("starting realtime scanner with", wanted);
        common::Result<watcher::API> started = scanner.Start(target.wanted);
        if (!started) logging::Fatalf("failed to start realtime scanner: {}", started.error());
        scannerRunning = true;
        // currentAPI records the back-end Start reports it used, and later comparisons against
        // target.wanted rely on it.
        currentAPI = *started;
        logging::Infoln("started realtime scanner with", watcher::APIName(currentAPI));
      } else if (currentAPI == target.wanted) {
        logging::Trace("realtime scanner is running with a proper monitor type (", wanted, "), as expected");
      } else {
        logging::Infoln("restarting realtime scanner with", wanted);
        scanner.Stop();
        common::Result<watcher::API> started = scanner.Start(target.wanted);
        if (!started) logging::Fatalf("failed to restart realtime scanner: {}", started.error());
        currentAPI = *started;
        logging::Infoln("restarted realtime scanner with", watcher::APIName(currentAPI));
      }
    } else if (scannerRunning) {
      logging::Info("stopping realtime scanner");
      scanner.Stop();
      scannerRunning = false;
      logging::Info("stopped realtime scanner");
    } else {
      logging::Trace("realtime scanner is not running, as expected");
    }
    // applied runs after every configuration, whichever branch was taken.
    if (applied) applied();
  }
  if (scannerRunning) scanner.Stop();
}

void runAgentConfigMonitor(agent::ConfigMonitor& monitor, common::Chan<common::Chan<common::Unit>> stop) {
  common::Chan<common::Unit> done;
  // Both threads capture locals by reference; the joins below keep those locals alive long enough.
  std::jthread runner([&] { logging::RunTask([&] { monitor.Run(done); }); });
  std::jthread errorLogger([&] {
    logging::RunTask([&] {
      common::Chan<common::Error> errors = monitor.Errors();
      while (std::optional<common::Error> err = errors.Recv()) logging::Error(err->Message());
    });
  });
  // An empty reply means stop was closed without a request; the shutdown still runs.
  std::optional<common::Chan<common::Unit>> reply = stop.Recv();
  done.Close();
  runner.join();
  errorLogger.join();
  // The reply is closed only after both threads have ended, so the requester knows the monitor is
  // down.
  if (reply) reply->Close();
}

}  // namespace realtimeav
