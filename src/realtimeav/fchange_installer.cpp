/*
 * Runs the install-fchange mode as a fixed sequence: helper tool check, OS and kernel support
 * check, package install, collector start, health wait, then a restart of the daemon's service.
 * Each failure wraps that step's error and stops the sequence. doInstallFChange configures logging
 * first and turns the outcome into an exit status.
 */
#include "realtimeav/fchange_installer.h"

#include "logging/capture.h"
#include "logging/logging.h"
#include "logging/setup.h"
#include "service/service.h"

namespace realtimeav {

common::Status installFileChangeAPI(std::string_view serviceName, const FChangeInstaller& installer) {
  const filechange::Host& host = installer.host;
  if (filechange::Installed(host)) {
    logging::Info("Tarnix file change API is already installed");
    return {};
  }

  std::string kernel;
  // A kernel release that cannot be read is only reported; the support check then runs with an
  // empty kernel.
  if (common::Result<std::string> release = utils::KernelRelease(installer.kernelReleasePath)) {
    kernel = std::move(*release);
  } else {
    logging::CaptureError(release.error());
  }
  const utils::OsReleaseTable osRelease = utils::readOsRelease(installer.osReleasePath, installer.systemReleasePath);
  const std::string id = utils::OsName(osRelease);  // both lower-cased
  const std::string version = utils::OsVersion(osRelease);
  if (!filechange::Supported(id, version, kernel)) {
    // The detected OS is logged only when it is refused, to show why.
    logging::Infof("Detected OS: {} {}, kernel {}", id, version, kernel);
    return common::Fail(common::Error::New("Tarnix file change API is not supported"));
  }

  logging::Info("Installing Tarnix file change API...");
  if (common::Status installed = filechange::Install(host); !installed) {
    return common::Fail(common::Wrap(installed.error(), "failed to install file change API"));
  }
  logging::Info("Tarnix file change API installed");

  logging::Info("Starting file change services...");
  if (common::Status started = filechange::StartCollector(host); !started) {
    return common::Fail(common::Wrap(started.error(), "failed to start file change services"));
  }
  logging::Info("File change services started");

  const filechange::ApiCheck probe =
      installer.apiCheckFn ? installer.apiCheckFn : filechange::ApiCheck([&host] { return filechange::fcApiWorking(host); });
  // With the defaults, Working gets a 1000 ms interval and a 120000 ms timeout.
  if (common::Status working = filechange::Working(installer.healthInterval, installer.healthTimeout, probe); !working) {
    return common::Fail(common::Wrap(working.error(), "filechange service returned an error"));
  }

  logging::Infof("Restarting {} service...", serviceName);
  if (common::Status restarted = service::Restart(serviceName, host.services); !restarted) {
    return common::Fail(common::Wrap(restarted.error(), "failed to restart {}", serviceName));
  }
  logging::Infof("{} service restarted", serviceName);
  return {};
}

int doInstallFChange(std::string_view serviceName, std::string_view traceFile, const FChangeInstaller& installer) {
  // For serviceName "x" the syslog tag becomes "x-fchange-installer".
  logging::configureLogging(fmt::format("{}{}", serviceName, kFChangeInstallerTagSuffix), traceFile);
  common::Status installed = installFileChangeAPI(serviceName, installer);
  if (installed) return 0;
  // The error is both reported through capture and written to the log.
  logging::CaptureError(installed.error());
  logging::Errorf("failed to install file change API: {}", installed.error());
  return 1;
}

}  // namespace realtimeav
