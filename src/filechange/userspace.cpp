/*
 * Decides whether the host can use the file change facility in either form, and installs, removes
 * and probes its userspace package. Install and Remove run the package manager through host.run,
 * so tests can replace it, and keep the installed marker in step with the package: it is written
 * before an install, removed when that install fails, and removed after a successful erase.
 * Working repeats a probe through an ApiCheck, by default fcApiWorking, which runs the helper tool
 * directly. Services are started and stopped through host.services.
 */
#include "filechange/userspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "common/channel.h"
#include "common/fd.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "utils/files.h"

namespace filechange {
namespace {

// The kernels the command-driven form was built for. The dots are not
// escaped: they match any character, as the facility's own check does.
const RE2& supportedKernel() {
  // Compiled once, on the first call; a function-local static is initialised safely even when
  // several tasks make that first call together.
  static const RE2 pattern("^3.10.0.*qzv.*$");
  return pattern;
}

bool isDirectory(const std::string& path) {
  struct stat status {};
  // stat follows links, so a link to a directory counts; any stat failure, such as a missing path,
  // gives false.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The command as error texts show it: the program as it resolves, then the arguments.
std::string commandLine(const common::Command& command) {
  // When LookPath finds nothing, the program is shown as given; the arguments follow, joined by
  // single spaces.
  return fmt::format("{} {}", common::LookPath(command.program).value_or(command.program),
                     fmt::join(command.args, " "));
}

common::Status createMarkerFile(const Host& host) {
  // O_TRUNC leaves an existing marker empty, and O_CLOEXEC keeps the descriptor out of the package
  // manager run afterwards.
  common::Fd marker(::open(host.installedMarker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!marker) return common::Fail(common::PathError("open", host.installedMarker, errno));
  // A failing close is also returned as the marker's failure.
  return marker.Close();
}

// A marker that is already gone is no failure, so the result is dropped.
void removeMarkerFile(const Host& host) { (void)::unlink(host.installedMarker.c_str()); }

// What the package manager printed before it failed.
std::string failedOutput(const common::Error& failure) {
  // Only an ExitError carries output; any other failure, such as a program that could not start,
  // gives an empty text.
  const common::ExitError* exit = common::As<common::ExitError>(failure);
  return exit != nullptr ? exit->output.stdoutText : "";
}

}  // namespace

bool Installed(const Host& host) { return utils::FileExists(host.helperTool); }

bool InstalledByUs(const Host& host) { return utils::FileExists(host.installedMarker); }

bool Supported(std::string_view id, std::string_view version, std::string_view kernel) {
  // The pattern is anchored at both ends, so this partial match holds only when the whole release
  // matches.
  return id == "tarnix" && version.starts_with('7') && RE2::PartialMatch(kernel, supportedKernel());
}

bool DirectWatcherSupported(std::string_view id, std::string_view version, std::string_view kernel,
                            const Host& host) {
  // The checks short-circuit left to right: the directory is looked at first, and the helper tool
  // only when every other condition holds.
  return isDirectory(host.facilityDir) && id == "tarnix" && (version.starts_with('7') || version.starts_with('8')) &&
         kernel.starts_with("4.18.") && kernel.find("qzv") != std::string_view::npos && !Installed(host);
}

common::Status Install(const Host& host) {
  // The marker exists before the package manager runs, so a package this daemon may have installed
  // is always marked as its own; a marker failure stops here with nothing run.
  if (common::Status created = createMarkerFile(host); !created) return created;
  const common::Command install{.program = std::string(kPackageManager),
                                .args = {"-y", "install", std::string(kPackageName),
                                         fmt::format("--enablerepo={}", kUpdatesRepo)},
                                .collectStdout = true,
                                .mergeStderr = true};
  common::Result<common::CommandOutput> installed = host.run(install);
  if (installed) return {};
  // Removed before the error is built, so InstalledByUs is false after a failed install.
  removeMarkerFile(host);
  logging::Errorf("stdout+stderr: {}", failedOutput(installed.error()));
  return common::Fail(common::Wrapf(installed.error(), "failed to install {}: command {} failed: {}", kPackageName,
                                    commandLine(install), installed.error()));
}

common::Status Remove(const Host& host) {
  (void)StopCollector(host);
  const common::Command erase{.program = std::string(kPackageManager),
                              .args = {"-y", "erase", std::string(kPackageName)},
                              .collectStdout = true,
                              .mergeStderr = true};
  common::Result<common::CommandOutput> erased = host.run(erase);
  if (!erased) {
    logging::Errorf("stdout+stderr: {}", failedOutput(erased.error()));
    return common::Fail(common::Wrapf(erased.error(), "failed to uninstall {}: command {} failed: {}", kPackageName,
                                      commandLine(erase), erased.error()));
  }
  // Reached only after a successful erase; on failure the marker stays, so InstalledByUs still
  // holds.
  removeMarkerFile(host);
  return {};
}

common::Status StartCollector(const Host& host) { return service::Start(kCollectorService, host.services); }

common::Status StopCollector(const Host& host) { return service::Stop(kCollectorService, host.services); }

common::Status fcApiWorking(const Host& host) {
  // Standard output is collected only to keep the tool from blocking on it.
  const common::Command probe{.program = host.helperTool,
                              .args = {"-t", std::to_string(::time(nullptr))},
                              .collectStdout = true,
                              .collectStderr = true};
  common::Result<common::CommandOutput> ran = common::RunCommand(probe);
  if (ran) return {};
  const common::ExitError* exit = common::As<common::ExitError>(ran.error());
  // A failure without an exit status is returned unwrapped.
  if (exit == nullptr) return common::Fail(ran.error());
  return common::Fail(common::Wrapf(ran.error(), "wait err: {}, read stderr err: <nil>, stderr: {}", ran.error(),
                                    exit->output.stderrText));
}

common::Status Working(std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                       const ApiCheck& apiCheckFn) {
  common::Timer deadline(timeout);
  common::Ticker ticker(interval);
  std::optional<common::Error> lastFailure;
  for (;;) {
    bool timedOut = false;
    // Each loop waits for whichever comes first, the deadline or the next tick. Example: interval
    // 1 s, timeout 3.5 s gives probes near 1, 2 and 3 s, then the deadline ends the loop with the
    // third probe's failure; a timeout shorter than the interval runs no probe.
    common::Select().OnTimer(deadline, [&] { timedOut = true; }).Tick(ticker, [] {}).Wait();
    if (timedOut) break;
    // The deadline is checked only between probes, so a slow probe can finish after it.
    common::Status probed = apiCheckFn();
    if (probed) return {};
    logging::Tracef("fc api is not working: {}", probed.error());
    lastFailure = probed.error();
  }
  if (lastFailure) return common::Fail(*lastFailure);
  return common::Fail(common::Error::New("fc api is not working"));
}

common::Status Working(std::chrono::milliseconds interval, std::chrono::milliseconds timeout, const Host& host) {
  // The lambda holds host by reference; it lives only for this call.
  return Working(interval, timeout, [&host] { return fcApiWorking(host); });
}

void runFileChangeInstallationService(const Host& host) {
  // Every exception is caught here, so a failing installer start never reaches the caller.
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
