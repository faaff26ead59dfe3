#include "filechange/userspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "logging/capture.h"
#include "logging/logging.h"
#include "utils/files.h"

namespace filechange {
namespace {

// The kernels the command-driven form was built for. The dots are not
// escaped: they match any character, as the facility's own check does.
const RE2& supportedKernel() {
  static const RE2 pattern("^3.10.0.*qzv.*$");
  return pattern;
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The command as error texts show it: the program as it resolves, then the arguments.
std::string commandLine(const common::Command& command) {
  return fmt::format("{} {}", common::LookPath(command.program).value_or(command.program),
                     fmt::join(command.args, " "));
}

void removeMarkerFile(const Host& host) { (void)::unlink(host.installedMarker.c_str()); }

}  // namespace

bool Installed(const Host& host) { return utils::FileExists(host.helperTool); }

bool InstalledByUs(const Host& host) { return utils::FileExists(host.installedMarker); }

bool Supported(std::string_view id, std::string_view version, std::string_view kernel) {
  return id == "tarnix" && version.starts_with('7') && RE2::PartialMatch(kernel, supportedKernel());
}

bool DirectWatcherSupported(std::string_view id, std::string_view version, std::string_view kernel,
                            const Host& host) {
  return isDirectory(host.facilityDir) && id == "tarnix" && (version.starts_with('7') || version.starts_with('8')) &&
         kernel.starts_with("4.18.") && kernel.find("qzv") != std::string_view::npos && !Installed(host);
}

common::Status Remove(const Host& host) {
  (void)StopCollector(host);
  const common::Command erase{.program = std::string(kPackageManager),
                              .args = {"-y", "erase", std::string(kPackageName)},
                              .collectStdout = true,
                              .mergeStderr = true};
  common::Result<common::CommandOutput> erased = host.run(erase);
  if (!erased) {
    const common::ExitError* exit = common::As<common::ExitError>(erased.error());
    logging::Errorf("stdout+stderr: {}", exit != nullptr ? exit->output.stdoutText : "");
    return common::Fail(common::Wrapf(erased.error(), "failed to uninstall {}: command {} failed: {}", kPackageName,
                                      commandLine(erase), erased.error()));
  }
  removeMarkerFile(host);
  return {};
}

common::Status StartCollector(const Host& host) { return service::Start(kCollectorService, host.services); }

common::Status StopCollector(const Host& host) { return service::Stop(kCollectorService, host.services); }

void runFileChangeInstallationService(const Host& host) {
  try {
    logging::Info("Starting file change service installer...");
    if (common::Status started = service::Start(kInstallerService, host.services); !started) {
      logging::CaptureError(started.error());
      logging::Infof("failed to start {}: {}", kInstallerService, started.error());
    }
  } catch (const std::exception& panic) {
    logging::CapturePanic();
    logging::Errorf("panic during file change service installation: {}", panic.what());
  } catch (...) {
    logging::CapturePanic();
    logging::Error("panic during file change service installation: unknown exception");
  }
}

}  // namespace filechange
