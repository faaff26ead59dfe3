/*
 * Checks the installation of the command-driven file change facility on a host simulated in a
 * temporary directory. TarnixHost points FChangeInstaller's release files, command runner and
 * service tools at recorded fakes and a scripted helper, so each test can read back the commands
 * run, the health probes and the log lines. installFileChangeAPI is checked on the full path, on
 * an already installed facility and at each failing step. doInstallFChange is checked for its exit
 * status and trace file. manageScanner, fed configurations through a channel and wired so that
 * starting the installer service runs the installation, must move the scanner from inotify to
 * fcapi.
 */
#include "realtimeav/fchange_installer.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "realtimeav/manager.h"
#include "support/fake_command.h"
#include "support/log_recorder.h"
#include "support/scripted_helper.h"
#include "support/temp_dir.h"
#include "watcher/filechange_api.h"

namespace realtimeav {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeCommands;
using testing_support::LogRecorder;
using testing_support::ScriptedHelper;
using testing_support::TempDir;

// The daemon's service name: the installer restarts this service after installing and names it in
// its log lines.
constexpr const char* kService = "velmo-realtime-av";

// A Tarnix 7 host of the command-driven facility in a temporary directory.
// The package manager's install puts the scripted helper tool in place, as
// the package would; the helper answers the health probe.
class TarnixHost {
 public:
  // The release files describe a supported host: os-release gives ID tarnix with a quoted
  // VERSION_ID "7.9", and osrelease holds a kernel release. The systemctl file exists and is
  // executable, and both it and yum answer with empty output.
  TarnixHost() {
    dir.Write("systemctl", "", 0755);
    dir.Write("os-release", "ID=tarnix\nVERSION_ID=\"7.9\"\n");
    dir.Write("osrelease", "3.10.0-1160.qzv7.x86_64\n");
    commands.OnOutput(dir.Sub("systemctl"), "");
    commands.OnOutput("yum", "");
    installer.host.helperTool = helper.Path();
    installer.host.installedMarker = dir.Sub("installed");
    installer.host.facilityDir = dir.Sub("quillon/");
    // Commands go to the fakes. When a fake install succeeds (second argument "install", as in "-y
    // install tarnix-fchange ..."), the helper tool is put in place, so later checks see the
    // facility as present.
    installer.host.run = [this](const common::Command& command) {
      common::Result<common::CommandOutput> answer = commands.Factory()(command);
      if (answer && command.args.size() > 1 && command.args[1] == "install") {
        helper.Install();
      }
      return answer;
    };
    installer.host.services = service::Tools{dir.Sub("systemctl"), commands.Factory()};
    installer.kernelReleasePath = dir.Sub("osrelease");
    installer.osReleasePath = dir.Sub("os-release");
    // No file is written at this path.
    installer.systemReleasePath = dir.Sub("system-release");
    // Failed probes are retried every 5 ms for up to 10 s, so a test with one failing probe still
    // finishes quickly.
    installer.healthInterval = 5ms;
    installer.healthTimeout = 10s;
    // The probe answer that the passing tests rely on after any queued answers.
    helper.Answer(0, "0,0\n");
  }
  // The arguments of every command run, in order.
  std::vector<std::vector<std::string>> Runs() const {
    // Only the arguments are kept, so the comparisons do not depend on where yum or systemctl was
    // found.
    std::vector<std::vector<std::string>> runs;
    for (const common::Command& command : commands.Calls()) runs.push_back(command.args);
    return runs;
  }

  TempDir dir;
  ScriptedHelper helper{FAKE_HELPER_TOOL, false};
  FakeCommands commands;
  FChangeInstaller installer;
};

using Runs = std::vector<std::vector<std::string>>;

// The expected order is the package install from the testing repository, then starting the
// collector, then restarting the daemon.
TEST(InstallFileChangeAPI, InstallsStartsWaitsAndRestartsTheDaemon) {
  LogRecorder log;
  TarnixHost host;
  // The first probe fails, so the installer waits healthInterval and probes again, which gives the
  // two helper calls checked below.
  host.helper.Answer(1, "", "collector starting", 1);  // the first probe fails
  ASSERT_TRUE(installFileChangeAPI(kService, host.installer));
  EXPECT_EQ(host.Runs(), (Runs{{"-y", "install", "tarnix-fchange", "--enablerepo=tarnix-updates-testing"},
                               {"start", "tarnix-file-change-collector"},
                               {"restart", kService}}));
  EXPECT_EQ(host.helper.Calls().size(), 2u);
  // A successful install leaves the marker that InstalledByUs checks.
  EXPECT_TRUE(filechange::InstalledByUs(host.installer.host));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Installing Tarnix file change API...", "Tarnix file change API installed",
                                                   "Starting file change services...", "File change services started",
                                                   "Restarting velmo-realtime-av service...",
                                                   "velmo-realtime-av service restarted"}));
}

// The helper is already in place, so the installer only logs; it runs no command and restarts
// nothing.
TEST(InstallFileChangeAPI, AnInstalledFacilityIsLeftAsItIs) {
  LogRecorder log;
  TarnixHost host;
  host.helper.Install();
  ASSERT_TRUE(installFileChangeAPI(kService, host.installer));
  EXPECT_TRUE(host.Runs().empty());  // in particular, no restart of the daemon
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Tarnix file change API is already installed"});
}

TEST(InstallFileChangeAPI, EachFailingStepEndsTheInstallation) {
  // The package manager's error names the resolved path of yum, so it is looked up here; "yum" is
  // used when it is not on the PATH.
  const std::string yum = common::LookPath("yum").value_or("yum");
  // runs counts the commands that ran before the failure. The OS check fails before any command
  // (0), yum is the first command (1), and both the collector start and the health wait fail after
  // yum and the start (2).
  const struct {
    const char* name;
    std::function<void(TarnixHost&)> breakIt;
    std::string error;
    size_t runs;
  } cases[] = {
      {"unsupported", [](TarnixHost& h) { h.dir.Write("os-release", "ID=tarnix\nVERSION_ID=8.4\n"); },
       "Tarnix file change API is not supported", 0},
      {"no kernel release", [](TarnixHost& h) { h.installer.kernelReleasePath = h.dir.Sub("absent"); },
       "Tarnix file change API is not supported", 0},
      {"package manager", [](TarnixHost& h) { h.commands.OnExit("yum", 1, "no repo"); },
       "failed to install file change API: failed to install tarnix-fchange: command " + yum +
           " -y install tarnix-fchange --enablerepo=tarnix-updates-testing failed: exit status 1",
       1},
      {"collector", [](TarnixHost& h) { h.commands.OnExit(h.dir.Sub("systemctl"), 5); },
       "failed to start file change services: exit status 5", 2},
      {"health",
       [](TarnixHost& h) {
         // Every probe now fails; the 30 ms timeout ends the retries, and the error carries the
         // last probe's status and stderr.
         h.helper.Answer(0, "", "no collector", 1);
         h.installer.healthTimeout = 30ms;
       },
       "filechange service returned an error: wait err: exit status 1, read stderr err: <nil>, stderr: no collector", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    TarnixHost host;
    c.breakIt(host);
    common::Status installed = installFileChangeAPI(kService, host.installer);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(), c.error);
    EXPECT_EQ(host.Runs().size(), c.runs);
  }
  {
    LogRecorder log;
    TarnixHost host;
    // The capitalised ID is lowercased in the detection line. That line is the only one logged
    // before the unsupported version ends the installation.
    host.dir.Write("os-release", "ID=Tarnix\nVERSION_ID=8.4\n");
    ASSERT_FALSE(installFileChangeAPI(kService, host.installer));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Detected OS: tarnix 8.4, kernel 3.10.0-1160.qzv7.x86_64"});
  }
  {
    LogRecorder log;
    TarnixHost host;
    // Only the daemon's restart fails, with an error that reads exit status 1; the installation
    // and the collector start still go to the fakes.
    host.installer.host.services.run = [&host](const common::Command& command) -> common::Result<common::CommandOutput> {
      if (command.args[0] == "restart") return common::Fail(common::Error::Of(common::ExitError{1, 0, {}}));
      return host.commands.Factory()(command);
    };
    common::Status installed = installFileChangeAPI(kService, host.installer);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Message(), "failed to restart velmo-realtime-av: exit status 1");
  }
}

TEST(DoInstallFChange, ExitStatusAndTheFailureInTheTraceFile) {
  {
    LogRecorder restoresLogging;
    TarnixHost host;
    // doInstallFChange sends its log to the trace file and turns the outcome into exit status 0 or
    // 1.
    EXPECT_EQ(doInstallFChange(kService, host.dir.Sub("trace.log"), host.installer), 0);
    EXPECT_NE(TempDir::Read(host.dir.Sub("trace.log")).find("velmo-realtime-av service restarted"), std::string::npos);
  }
  {
    LogRecorder restoresLogging;
    TarnixHost host;
    host.dir.Write("os-release", "ID=debian\nVERSION_ID=12\n");
    // An unsupported OS gives status 1, and the failure appears in the trace file with the "failed
    // to install file change API:" prefix.
    EXPECT_EQ(doInstallFChange(kService, host.dir.Sub("trace.log"), host.installer), 1);
    EXPECT_NE(TempDir::Read(host.dir.Sub("trace.log"))
                  .find("failed to install file change API: Tarnix file change API is not supported"),
              std::string::npos);
  }
}

// Records the scanner's starts and stops.
class RecordingScanner : public scanner::StartStopper {
 public:
  // Start reports the requested API as the one started, so the manager treats every start as a
  // success.
  common::Result<watcher::API> Start(watcher::API api) override {
    calls.push_back("start " + std::string(watcher::APIName(api)));
    return api;
  }
  void Stop() override { calls.push_back("stop"); }
  std::vector<std::string> calls;
};

// The manager on a Tarnix 7 host without the facility: it scans with inotify
// and starts the installer service, whose run (the install mode) installs the
// package; the next configuration switches the scanner to fcapi.
TEST(ManagerWithTheInstaller, SwitchesToTheCommandDrivenFacilityOnceInstalled) {
  LogRecorder log;
  TarnixHost host;
  const filechange::Host& facility = host.installer.host;
  // The manager uses a copy of the facility host whose start of the installer service runs
  // installFileChangeAPI directly. Installation has therefore finished by the time that start
  // returns.
  filechange::Host manager = facility;
  int installerRuns = 0;
  manager.services.run = [&](const common::Command& command) -> common::Result<common::CommandOutput> {
    if (command.args == std::vector<std::string>{"start", std::string(filechange::kInstallerService)}) {
      ++installerRuns;
      if (common::Status installed = installFileChangeAPI(kService, host.installer); !installed) {
        return common::Fail(installed.error());
      }
      return common::CommandOutput{};
    }
    return host.commands.Factory()(command);
  };
  // A path inside the temporary directory that the test never creates.
  const std::string marker = host.dir.Sub("filechange-api-broken");
  // OS, version and kernel are fixed; the other hooks call the filechange functions on the
  // facility host.
  HostFacts facts{
      .osName = [] { return std::string("tarnix"); },
      .osVersion = [] { return std::string("7.9"); },
      .kernelRelease = [] { return common::Result<std::string>("3.10.0-1160.qzv7.x86_64"); },
      .directWatcherSupported =
          [&](const std::string& os, const std::string& version, const std::string& kernel) {
            return filechange::DirectWatcherSupported(os, version, kernel, facility);
          },
      .supported = [](const std::string& os, const std::string& version,
                      const std::string& kernel) { return filechange::Supported(os, version, kernel); },
      .fileChangeAPIBroken = [&] { return watcher::FileChangeAPIBroken(marker); },
      .installed = [&] { return filechange::Installed(facility); },
      .installedByUs = [&] { return filechange::InstalledByUs(facility); },
      .remove = [&] { return filechange::Remove(facility); },
      .runFileChangeInstallationService = [&] { filechange::runFileChangeInstallationService(manager); },
  };

  RecordingScanner scanner;
  common::Chan<agent::Config> configs;
  std::thread task([&] { manageScanner(scanner, configs, facts); });
  agent::Config config;
  config.MALWARE_SCANNING = {true, true};
  // The first configuration starts inotify and the installer service. The second one, sent after
  // the facility is installed, stops inotify and starts fcapi.
  ASSERT_EQ(configs.Send(config), common::ChanStatus::Ok);
  ASSERT_EQ(configs.Send(config), common::ChanStatus::Ok);
  // Closing the channel ends manageScanner, which gives the final stop in the expected calls.
  configs.Close();
  task.join();
  // The installer runs only once, because the second configuration finds the facility already
  // installed.
  EXPECT_EQ(installerRuns, 1);
  EXPECT_EQ(scanner.calls, (std::vector<std::string>{"start inotify", "stop", "start fcapi", "stop"}));
}

}  // namespace
}  // namespace realtimeav
