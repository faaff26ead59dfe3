/*
 * Tests the userspace side of the file-change facility: who installed the package (helper tool and
 * marker file), which OS id, version and kernel strings are supported, starting and stopping the
 * collector through systemctl or the classic service command, installing and erasing the package
 * with yum, probing the helper tool, and the retry loop in Working. FakeHost points a Host at a
 * temporary directory and routes both its command runner and its service control through one
 * FakeCommands. As a result, Calls lists every command of a test in order, and each test scripts
 * the answers it needs before calling the code under test.
 */
#include "filechange/userspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/fake_command.h"
#include "support/log_recorder.h"
#include "support/scripted_helper.h"
#include "support/temp_dir.h"

namespace filechange {
namespace {

using testing_support::FakeCommands;
using testing_support::LogRecorder;
using testing_support::ScriptedHelper;
using testing_support::TempDir;

// A host whose facility lives in a temporary directory and whose commands are
// scripted; systemd's tool exists there unless told otherwise.
class FakeHost {
 public:
  // Without the systemctl file, service control falls back to the "service" command, as the
  // Collector test shows.
  explicit FakeHost(bool systemd = true) {
    if (systemd) dir_.Write("systemctl", "", 0755);
    host.helperTool = dir_.Sub("tarnix-backup-helper");
    // The trailing "/" lets file names be appended directly. MakeFacilityDir creates exactly this
    // path.
    host.facilityDir = dir_.Sub("quillon") + "/";
    host.installedMarker = dir_.Sub("installed");
    host.run = commands.Factory();
    host.services = service::Tools{dir_.Sub("systemctl"), commands.Factory()};
  }
  void InstallHelper() const { dir_.Write("tarnix-backup-helper", "", 0755); }
  // ASSERT inside a void helper returns only from this method on failure; the calling test goes
  // on.
  void MakeFacilityDir() const { ASSERT_EQ(::mkdir(host.facilityDir.c_str(), 0755), 0); }
  // Replaces the directory path with one naming a regular file and having no trailing slash, so
  // the directory check must look at the file type.
  void MakeFacilityFile() {
    dir_.Write("quillon", "");
    host.facilityDir = dir_.Sub("quillon");
  }
  void WriteMarker() const { dir_.Write("installed", "", 0644); }
  std::string Systemctl() const { return dir_.Sub("systemctl"); }
  // Builds the vector<string> form that Command::args is compared against.
  static std::vector<std::string> Args(std::initializer_list<const char*> args) { return {args.begin(), args.end()}; }

  FakeCommands commands;
  Host host;

 private:
  TempDir dir_;
};

// A present helper tool is enough for Installed, but InstalledByUs also needs the marker file.
TEST(Installed, TheHelperToolAndTheMarkerTellWhoInstalled) {
  FakeHost fake;
  EXPECT_FALSE(Installed(fake.host));
  EXPECT_FALSE(InstalledByUs(fake.host));
  fake.InstallHelper();
  EXPECT_TRUE(Installed(fake.host));
  EXPECT_FALSE(InstalledByUs(fake.host));  // installed by someone else
  fake.WriteMarker();
  EXPECT_TRUE(InstalledByUs(fake.host));
}

TEST(Supported, TarnixSevenOnItsOwnKernelOnly) {
  const struct {
    const char* id;
    const char* version;
    const char* kernel;
    bool supported;
  } cases[] = {
      {"tarnix", "7.9", "3.10.0-1160.qzv7.x86_64", true},
      {"tarnix", "7", "3.10.0qzv", true},
      {"tarnix", "7.2", "3x10y0-957.qzv", true},  // the dots match any character
      {"tarnix", "8.4", "3.10.0-1160.qzv7.x86_64", false},
      {"tarnix", "7.9", "4.18.0-305.qzv8.x86_64", false},
      {"tarnix", "7.9", "3.10.0-1160.el7.x86_64", false},
      {"tarnix", "7.9", "qzv-3.10.0", false},
      {"tarnix", "", "3.10.0-1160.qzv7.x86_64", false},
      {"centos", "7.9", "3.10.0-1160.qzv7.x86_64", false},
      {"", "7.9", "3.10.0-1160.qzv7.x86_64", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Supported(c.id, c.version, c.kernel), c.supported) << c.id << " " << c.version << " " << c.kernel;
  }
}

// Direct watching needs version 7 or 8 and a kernel matching "4.18.0" at its start. "4.180-305"
// fails because its sixth character "-" must equal "0", and "5.4.18.qzv" fails because the match
// is anchored at the start.
TEST(DirectWatcherSupported, TarnixSevenOrEightOnA418KernelWithTheFacilityAndWithoutThePackage) {
  const struct {
    const char* id;
    const char* version;
    const char* kernel;
    bool supported;
  } cases[] = {
      {"tarnix", "8.4", "4.18.0-305.qzv8.x86_64", true},
      {"tarnix", "7.9", "4.18.0-1.x86_64.qzv", true},
      {"tarnix", "9.0", "4.18.0-305.qzv8.x86_64", false},
      {"tarnix", "8.4", "4.18.0-305.el8.x86_64", false},
      {"tarnix", "8.4", "5.4.18.qzv", false},
      {"tarnix", "8.4", "4.180-305.qzv8", false},
      {"tarnix", "8.4", "3.10.0-1160.qzv7.x86_64", false},
      {"centos", "8.4", "4.18.0-305.qzv8.x86_64", false},
  };
  for (const auto& c : cases) {
    // Each case makes the facility directory, so only the strings decide the result.
    FakeHost fake;
    fake.MakeFacilityDir();
    EXPECT_EQ(DirectWatcherSupported(c.id, c.version, c.kernel, fake.host), c.supported)
        << c.id << " " << c.version << " " << c.kernel;
  }
}

TEST(DirectWatcherSupported, NeedsTheFacilityDirectoryAndNoHelperTool) {
  constexpr const char* kKernel = "4.18.0-305.qzv8.x86_64";
  {
    FakeHost fake;  // no facility directory
    EXPECT_FALSE(DirectWatcherSupported("tarnix", "8.4", kKernel, fake.host));
  }
  {
    FakeHost fake;
    fake.MakeFacilityFile();  // a file where the directory should be
    EXPECT_FALSE(DirectWatcherSupported("tarnix", "8.4", kKernel, fake.host));
  }
  {
    FakeHost fake;
    fake.MakeFacilityDir();
    ASSERT_TRUE(DirectWatcherSupported("tarnix", "8.4", kKernel, fake.host));
    fake.InstallHelper();
    // Installing the helper tool turns direct watching off even with the directory present.
    EXPECT_FALSE(DirectWatcherSupported("tarnix", "8.4", kKernel, fake.host));
  }
}

TEST(Collector, StartAndStopThroughTheServiceControl) {
  for (bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd" : "classic service");
    FakeHost fake(systemd);
    // Both programs are scripted so whichever one the host picks succeeds.
    fake.commands.OnOutput(fake.Systemctl(), "");
    fake.commands.OnOutput("service", "");
    ASSERT_TRUE(StartCollector(fake.host));
    ASSERT_TRUE(StopCollector(fake.host));
    const std::vector<common::Command> calls = fake.commands.Calls();
    ASSERT_EQ(calls.size(), 2u);
    if (systemd) {
      EXPECT_EQ(calls[0].program, fake.Systemctl());
      EXPECT_EQ(calls[0].args, FakeHost::Args({"start", "tarnix-file-change-collector"}));
      EXPECT_EQ(calls[1].args, FakeHost::Args({"stop", "tarnix-file-change-collector"}));
    } else {
      EXPECT_EQ(calls[0].program, "service");
      EXPECT_EQ(calls[0].args, FakeHost::Args({"tarnix-file-change-collector", "start"}));
      EXPECT_EQ(calls[1].args, FakeHost::Args({"tarnix-file-change-collector", "stop"}));
    }
  }
  // A failing systemctl start is returned as its exit status text.
  FakeHost failing;
  failing.commands.OnExit(failing.Systemctl(), 5);
  common::Status started = StartCollector(failing.host);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "exit status 5");
}

TEST(Remove, StopsTheCollectorErasesThePackageAndDropsTheMarker) {
  LogRecorder log;
  FakeHost fake;
  fake.WriteMarker();
  fake.commands.OnExit(fake.Systemctl(), 5);  // a collector that will not stop does not hold the removal up
  fake.commands.OnOutput("yum", "Removed: tarnix-fchange\n");

  // Expects the stop first and then yum erase with stdout collected and stderr merged. The marker
  // must be gone and nothing logged.
  ASSERT_TRUE(Remove(fake.host));
  const std::vector<common::Command> calls = fake.commands.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, fake.Systemctl());
  EXPECT_EQ(calls[0].args, FakeHost::Args({"stop", "tarnix-file-change-collector"}));
  EXPECT_EQ(calls[1].program, "yum");
  EXPECT_EQ(calls[1].args, FakeHost::Args({"-y", "erase", "tarnix-fchange"}));
  EXPECT_TRUE(calls[1].collectStdout && calls[1].mergeStderr);
  EXPECT_FALSE(InstalledByUs(fake.host));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Remove, AFailedErasureIsLoggedWithItsOutputAndKeepsTheMarker) {
  // The expected message names yum as LookPath resolves it, or the bare name when it is not on
  // PATH.
  const std::string yum = common::LookPath("yum").value_or("yum");
  const struct {
    std::string name;
    common::Result<common::CommandOutput> answer;
    std::string logged;
    std::string error;
  } cases[] = {
      {"exit status", common::Fail(common::Error::Of(common::ExitError{1, 0, {"Error: No match for argument\n", ""}})),
       "stdout+stderr: Error: No match for argument",
       "failed to uninstall tarnix-fchange: command " + yum + " -y erase tarnix-fchange failed: exit status 1"},
      {"no package manager", common::Fail(FakeCommands::NotFound("yum")), "stdout+stderr: ",
       "failed to uninstall tarnix-fchange: command " + yum +
           " -y erase tarnix-fchange failed: exec: \"yum\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    FakeHost fake;
    fake.WriteMarker();
    fake.commands.OnOutput(fake.Systemctl(), "");
    fake.commands.On("yum", c.answer);

    common::Status removed = Remove(fake.host);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(), c.error);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logged});
    // A failed erase leaves the marker, so the package still counts as installed by us.
    EXPECT_TRUE(InstalledByUs(fake.host));
  }
  // The cause stays recognisable behind the message.
  FakeHost fake;
  fake.commands.OnExit("yum", 1);
  common::Status removed = Remove(fake.host);
  ASSERT_FALSE(removed);
  // The wrapped error still exposes the ExitError, so callers can read its exit status.
  ASSERT_NE(common::As<common::ExitError>(removed.error()), nullptr);
  EXPECT_EQ(common::As<common::ExitError>(removed.error())->exitStatus, 1);
}

TEST(Install, WritesTheMarkerAndInstallsFromTheTestingRepository) {
  LogRecorder log;
  FakeHost fake;
  fake.commands.OnOutput("yum", "Installed: tarnix-fchange\n");
  ASSERT_TRUE(Install(fake.host));
  const std::vector<common::Command> calls = fake.commands.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "yum");
  // The install enables the testing repository and collects stdout with stderr merged.
  EXPECT_EQ(calls[0].args, FakeHost::Args({"-y", "install", "tarnix-fchange", "--enablerepo=tarnix-updates-testing"}));
  EXPECT_TRUE(calls[0].collectStdout && calls[0].mergeStderr);
  ASSERT_TRUE(InstalledByUs(fake.host));
  struct stat status {};
  ASSERT_EQ(::stat(fake.host.installedMarker.c_str(), &status), 0);
  // The marker is an empty file with mode 0644.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Install, AFailedInstallationLeavesNoMarker) {
  LogRecorder log;
  FakeHost fake;
  // Together with the next test: the marker is written before yum runs, yet after a failed install
  // no marker remains.
  fake.commands.OnExit("yum", 1, "No package tarnix-fchange available.\n");
  common::Status installed = Install(fake.host);
  ASSERT_FALSE(installed);
  const std::string yum = common::LookPath("yum").value_or("yum");
  EXPECT_EQ(installed.error().Message(), "failed to install tarnix-fchange: command " + yum +
                                             " -y install tarnix-fchange --enablerepo=tarnix-updates-testing failed: exit status 1");
  EXPECT_NE(common::As<common::ExitError>(installed.error()), nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"stdout+stderr: No package tarnix-fchange available."});
  EXPECT_FALSE(InstalledByUs(fake.host));
}

TEST(Install, AnUnwritableMarkerRunsNothing) {
  FakeHost fake;
  // The facility directory is never created here, so writing the marker fails with ENOENT and no
  // command runs.
  fake.host.installedMarker = fake.host.facilityDir + "missing/installed";
  common::Status installed = Install(fake.host);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(common::IsErrno(installed.error(), ENOENT));
  EXPECT_TRUE(fake.commands.Calls().empty());
}

TEST(FcApiWorking, OneRunOfTheHelperTool) {
  ScriptedHelper helper(FAKE_HELPER_TOOL);
  Host host;
  host.helperTool = helper.Path();
  helper.Answer(0, "0,0\n");
  ASSERT_TRUE(fcApiWorking(host));
  ASSERT_EQ(helper.Calls().size(), 1u);
  // The helper's first recorded argument is a time stamp, expected within 5 seconds of now.
  const int64_t stamp = std::stoll(helper.Calls()[0]);
  EXPECT_LE(std::abs(stamp - static_cast<int64_t>(::time(nullptr))), 5);  // the current time

  helper.Answer(0, "", "collector is not running\n", 3);
  common::Status failed = fcApiWorking(host);
  ASSERT_FALSE(failed);
  // On failure, the message carries the exit status, any stderr read error and the stderr text.
  EXPECT_EQ(failed.error().Message(), "wait err: exit status 3, read stderr err: <nil>, stderr: collector is not running\n");

  Host missing;
  missing.helperTool = helper.Dir().Sub("absent");
  failed = fcApiWorking(missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(common::IsErrno(failed.error(), ENOENT)) << failed.error().Message();
}

TEST(Working, ProbesEveryIntervalUntilTheFacilityWorks) {
  using namespace std::chrono_literals;
  int probes = 0;
  const auto thirdWorks = [&]() -> common::Status {
    if (++probes < 3) return common::Fail(common::Errorf("probe {} failed", probes));
    return {};
  };
  LogRecorder log;
  // The not-working lines are logged at trace level, so the level is lowered for LogRecorder to
  // see them.
  logging::SetLevel(logging::Level::Trace);
  // Probes 1 and 2 fail and are logged; probe 3 succeeds, so exactly three run.
  EXPECT_TRUE(Working(5ms, 10s, thirdWorks));
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"fc api is not working: probe 1 failed",
                                                   "fc api is not working: probe 2 failed"}));

  // A time-out: the last probe's failure, or a plain text when none ran.
  probes = 0;
  const auto neverWorks = [&]() -> common::Status { return common::Fail(common::Errorf("probe {} failed", ++probes)); };
  // With a 5 ms interval and a 40 ms time-out, at least one probe runs and the last probe's error
  // is returned.
  common::Status failed = Working(5ms, 40ms, neverWorks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), fmt::format("probe {} failed", probes));
  EXPECT_GE(probes, 1);
  probes = 0;
  // The 1 s interval exceeds the 10 ms time-out, so the time-out comes before any probe and the
  // plain text is returned with probes still 0.
  failed = Working(1s, 10ms, neverWorks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fc api is not working");
  EXPECT_EQ(probes, 0);
}

TEST(RunFileChangeInstallationService, StartsTheInstallerService) {
  LogRecorder log;
  FakeHost fake;
  fake.commands.OnOutput(fake.Systemctl(), "");
  runFileChangeInstallationService(fake.host);
  const std::vector<common::Command> calls = fake.commands.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Exactly one call: starting the installer unit through systemctl.
  EXPECT_EQ(calls[0].args, FakeHost::Args({"start", "velmo-realtime-av-fchange-installer"}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Starting file change service installer..."});
}

TEST(RunFileChangeInstallationService, AFailureOrAPanicIsLoggedAndTheCallerGoesOn) {
  {
    LogRecorder log;
    FakeHost fake;
    // A non-zero exit is logged with the unit name and returns normally.
    fake.commands.OnExit(fake.Systemctl(), 1);
    runFileChangeInstallationService(fake.host);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Starting file change service installer...",
                                                     "failed to start velmo-realtime-av-fchange-installer: exit status 1"}));
  }
  {
    LogRecorder log;
    FakeHost fake;
    // The thrown exception is caught and logged as a panic; the call still returns.
    fake.host.services.run = [](const common::Command&) -> common::Result<common::CommandOutput> {
      throw std::runtime_error("service control broke");
    };
    runFileChangeInstallationService(fake.host);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Starting file change service installer...",
                                                     "panic during file change service installation: service control broke"}));
  }
}

}  // namespace
}  // namespace filechange
