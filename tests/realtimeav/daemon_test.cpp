// velmo-realtime-av run as the service manager runs it, with its real fixed
// paths inside a private mount namespace: start-up, the agent configuration
// switching scanning on and off, a user's file handed to the resident
// scanner, the old-job cleaner and the cleanup mode, and the shutdown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/text.h"
#include "quarvel/job.h"
#include "support/daemon_sandbox.h"
#include "support/datagram_listener.h"
#include "support/namespace_sandbox.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DatagramListener;
using testing_support::Program;
using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::WriteOwnedFile;

const std::string kDaemon = DAEMON_PATH;
const std::string kPidFile = "/var/run/velmo-realtime-av.pid";
const std::string kLockFile = "/var/lib/velmo-realtime-av/cleanup.lock";
const std::string kTraceDir = "/run/velmo-test";
const std::string kTraceFile = kTraceDir + "/trace.log";
const std::string kListsDir = "/etc/sysconfig/velmora/malware-filters-admin-conf/processed";
const std::string kAgentConfig = "/etc/sysconfig/velmora/velmora-merged.config";
const std::string kDaemonConfig = "/etc/velmo-realtime-av/config.yaml";
const std::string kStatsFile = "/var/lib/velmo-realtime-av/cleanup.stats";
const std::string kJobDir(quarvel::notifyDir);
const std::string kSocket(quarvel::residentSocket);
constexpr uid_t kUser = 1000;

void SetModificationTime(const std::string& path, std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000),
                              .tv_nsec = static_cast<long>(since.count() % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A notify job in the job directory, last modified age ago.
void WriteJob(const std::string& name, std::vector<std::string> paths, std::chrono::seconds age) {
  const std::string path = kJobDir + name + ".notify_job";
  WriteFile(path, quarvel::Job{.Files = std::move(paths)}.MarshalJSON() + "\n");
  SetModificationTime(path, std::chrono::system_clock::now() - age);
}

// Waits until done() holds, checking again whenever something in dir changes
// as mask says (no timer); false when timeout passes first.
bool WaitForChange(const std::string& dir, uint32_t mask, const std::function<bool()>& done,
                   std::chrono::milliseconds timeout) {
  common::Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify || ::inotify_add_watch(inotify.Get(), dir.c_str(), mask) < 0) {
    ADD_FAILURE() << "cannot watch " << dir;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = inotify.Get(), .events = POLLIN, .revents = 0};
    if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char events[4096];
    while (::read(inotify.Get(), events, sizeof events) > 0) {
    }
  }
  return true;
}

size_t CountOf(const std::string& text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Watches the users' sites; ignores their cache directories.
void WriteScannerLists() {
  WriteFile(kListsDir + "/basedirs-list.txt", "");
  WriteFile(kListsDir + "/watched/av-internal.txt", "/home/*/public_html/\n");
  WriteFile(kListsDir + "/watched/av-admin.txt", "");
  WriteFile(kListsDir + "/ignored/av-internal.txt", "^/home/[^/]+/public_html/cache/");
  WriteFile(kListsDir + "/ignored/av-admin.txt", "");
}

class Daemon : public testing_support::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(kTraceDir);
  }

  Program Start() {
    common::Result<Program> daemon = Program::Start(kDaemon, {"-trace", kTraceFile});
    EXPECT_TRUE(daemon) << daemon.error().Message();
    return std::move(*daemon);
  }

  // The first trace line that contains text; waits for the file to grow
  // rather than polling it.
  static std::string WaitForTrace(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    std::string found;
    auto lineWithText = [&] {
      const std::string content = Trace();
      for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = content.substr(start, end - start);
        if (line.find(text) != std::string::npos) {
          found = std::move(line);
          return true;
        }
      }
      return false;
    };
    if (!WaitForChange(kTraceDir, IN_MODIFY | IN_CREATE, lineWithText, timeout)) {
      ADD_FAILURE() << "no trace line with " << common::Quote(text) << "; the log:\n" << Trace();
    }
    return found;
  }

  static std::string Trace() { return std::filesystem::exists(kTraceFile) ? TempDir::Read(kTraceFile) : ""; }

  // Writes the agent configuration and tells the daemon to look at it. Each
  // write gets a later modification time than the one before, as the monitor
  // reads only a file that moved forward.
  void ChangeAgentConfig(Program& daemon, const std::string& content) {
    WriteFile(kAgentConfig, content);
    agentConfigTime_ += 1s;
    SetModificationTime(kAgentConfig, agentConfigTime_);
    daemon.Signal(SIGHUP);
  }

  // A SIGTERM before the service has started ends the process by the
  // signal's default action; the shutdown under test comes after.
  void Terminate(Program& daemon) {
    WaitForTrace("service started");
    daemon.Signal(SIGTERM);
  }

  static void ExpectCleanExit(Program& daemon) {
    common::Result<int> status = daemon.WaitForExit(20s);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 0) << daemon.Stderr();
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
    EXPECT_FALSE(std::filesystem::exists(kLockFile));
  }

  std::chrono::system_clock::time_point agentConfigTime_ = std::chrono::system_clock::now();
};

TEST_F(Daemon, VersionPrintsTheVersionLineAndTakesNothing) {
  common::Result<ProgramResult> result = RunProgram(kDaemon, {"-version", "-cleanup"});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->out, "velmo-realtime-av version 7.2.0-3\n");
  EXPECT_FALSE(std::filesystem::exists(kPidFile));
  EXPECT_FALSE(std::filesystem::exists(kLockFile));
}

TEST_F(Daemon, HelpPrintsTheUsageOnStderrAndExits1) {
  common::Result<ProgramResult> result = RunProgram(kDaemon, {"-h"});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->out, "");
  for (const char* text : {"Usage of velmo-realtime-av:\n", "  -pid-file string\n", "  -version\n",
                           "  -trace string\n", "  -install-fchange\n", "  -cleanup\n",
                           "failed to parse CLI arguments: flag: help requested\n"}) {
    EXPECT_NE(result->err.find(text), std::string::npos) << text << " in\n" << result->err;
  }
  EXPECT_FALSE(std::filesystem::exists(kPidFile));
}

TEST_F(Daemon, MissingPathListsAreReportedAtOnceAndATermEndsTheWait) {
  Program daemon = Start();
  WaitForTrace("failed to read scanner config: open " + kListsDir +
               "/basedirs-list.txt: no such file or directory");
  // The PID file is written before the lists are read: only the digits.
  EXPECT_EQ(TempDir::Read(kPidFile), std::to_string(daemon.Pid()));
  // Not yet a service: the signal's default action ends it, leaving its files.
  daemon.Signal(SIGTERM);
  common::Result<int> status = daemon.WaitForExit(10s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_TRUE(std::filesystem::exists(kPidFile));
}

TEST_F(Daemon, ScanningIsOffByDefaultAndAStopIsClean) {
  WriteScannerLists();
  ::umask(0);  // the PID file's mode comes from the program alone
  Program daemon = Start();
  WaitForTrace("starting");
  WaitForTrace("version 7.2.0-3");
  WaitForTrace("using scanner config: ");
  WaitForTrace("service started");
  WaitForTrace("realtime scanner is not running, as expected");
  EXPECT_EQ(TempDir::Read(kPidFile), std::to_string(daemon.Pid()));
  struct stat status {};
  ASSERT_EQ(::stat(kPidFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // The second signal lands while the first one's shutdown runs: it is dropped.
  daemon.Signal(SIGTERM);
  daemon.Signal(SIGTERM);
  ExpectCleanExit(daemon);
  WaitForTrace("exited");
  EXPECT_EQ(TempDir::Read(kTraceFile).find("starting realtime scanner"), std::string::npos);
  EXPECT_TRUE(TempDir::List(kJobDir).empty());
}

TEST_F(Daemon, CleanupModeIsLockedOutWhileTheDaemonRuns) {
  WriteScannerLists();
  WriteJob("stale", {"/home/alice/public_html/a.php"}, 1h);
  Program daemon = Start();
  WaitForTrace("service started");

  common::Result<ProgramResult> cleanup = RunProgram(kDaemon, {"-cleanup"});
  ASSERT_TRUE(cleanup) << cleanup.error().Message();
  EXPECT_EQ(cleanup->status, 1);
  EXPECT_NE(cleanup->err.find("failed to acquire cleanup lock: file " + kLockFile + " is already locked\n"),
            std::string::npos)
      << cleanup->err;
  EXPECT_EQ(TempDir::List(kJobDir), std::vector<std::string>{"stale.notify_job"});
  EXPECT_FALSE(std::filesystem::exists(kStatsFile));
  // The daemon's lock is still its own.
  EXPECT_TRUE(std::filesystem::exists(kLockFile));

  Terminate(daemon);
  ExpectCleanExit(daemon);
}

TEST_F(Daemon, CleanupModeCountsAddUpAndTheNextStartTakesThemOver) {
  WriteScannerLists();
  WriteJob("old1", {"/home/a/public_html/1.php", "/home/a/public_html/2.php", "/home/a/public_html/3.php"}, 1h);
  WriteJob("old2", {"/home/b/public_html/4.php"}, 1h);
  WriteJob("young", {"/home/c/public_html/5.php"}, 0s);  // the default age limit is 10 minutes

  common::Result<ProgramResult> first = RunProgram(kDaemon, {"-cleanup"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 0) << first->err;
  EXPECT_EQ(TempDir::Read(kStatsFile), "{\"jobs_deleted\":2,\"files_not_scanned\":4}\n");
  EXPECT_EQ(TempDir::List(kJobDir), std::vector<std::string>{"young.notify_job"});
  EXPECT_FALSE(std::filesystem::exists(kLockFile));

  WriteJob("old3", {"/home/d/public_html/6.php"}, 1h);
  common::Result<ProgramResult> second = RunProgram(kDaemon, {"-cleanup"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->status, 0) << second->err;
  EXPECT_EQ(TempDir::Read(kStatsFile), "{\"jobs_deleted\":3,\"files_not_scanned\":5}\n");
  struct stat status {};
  ASSERT_EQ(::stat(kStatsFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  Program daemon = Start();
  // The manager's first line comes after the runner has built the cleaner,
  // which takes the counts over and deletes the file.
  WaitForTrace("realtime scanner is not running, as expected");
  EXPECT_FALSE(std::filesystem::exists(kStatsFile));

  Terminate(daemon);
  ExpectCleanExit(daemon);
}

TEST_F(Daemon, RunningDaemonsCleanerDeletesStaleJobsOnly) {
  WriteScannerLists();
  WriteFile(kDaemonConfig, "cleanup:\n  frequency: 1\n  age_cutoff: 60\n");
  WriteJob("stale", {"/home/alice/public_html/a.php"}, 1h);
  WriteJob("fresh", {"/home/alice/public_html/b.php"}, 0s);

  Program daemon = Start();
  WaitForTrace("Cleanup:config.Cleanup{Frequency:1000000000, AgeCutoff:60000000000}");
  // The first run comes one period (1 s) after the start.
  EXPECT_TRUE(WaitForChange(
      kJobDir, IN_DELETE, [] { return !std::filesystem::exists(kJobDir + "stale.notify_job"); }, 10s))
      << "the stale job is still there";
  EXPECT_EQ(TempDir::List(kJobDir), std::vector<std::string>{"fresh.notify_job"});

  Terminate(daemon);
  ExpectCleanExit(daemon);
}

// The facility's package, installed by the daemon earlier, is removed at
// start while the optimised back-ends are off. The package manager is a
// stand-in found first on the PATH, and the service manager's tool answers
// no in the sandbox, so nothing reaches the host's services.
class FacilityRemoval : public Daemon {
 protected:
  void SetUp() override {
    Daemon::SetUp();
    if (IsSkipped()) return;
    WriteScannerLists();
    WriteFile(kInstalledMarker, "");
    ASSERT_EQ(::mount("/bin/false", "/bin/systemctl", nullptr, MS_BIND, nullptr), 0);
    const char* path = std::getenv("PATH");
    ASSERT_EQ(::setenv("PATH", (kTraceDir + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1), 0);
  }

  // A package manager that notes its arguments, prints output and exits with status.
  void InstallPackageManager(const std::string& output, int status) {
    const std::string yum = kTraceDir + "/bin/yum";
    WriteFile(yum, "#!/bin/sh\necho \"$@\" > " + kYumArgs + "\necho '" + output + "'\nexit " +
                       std::to_string(status) + "\n");
    ASSERT_EQ(::chmod(yum.c_str(), 0755), 0);
  }

  const std::string kInstalledMarker = "/var/velmora/realtime-av/installed";
  const std::string kYumArgs = kTraceDir + "/yum-args";
};

TEST_F(FacilityRemoval, RemovesThePackageAndItsMarkerThenRuns) {
  InstallPackageManager("Removed: tarnix-fchange", 0);
  Program daemon = Start();
  WaitForTrace("service started");
  EXPECT_EQ(TempDir::Read(kYumArgs), "-y erase tarnix-fchange\n");
  EXPECT_FALSE(std::filesystem::exists(kInstalledMarker));

  Terminate(daemon);
  ExpectCleanExit(daemon);
}

TEST_F(FacilityRemoval, FailedRemovalEndsTheStartBeforeThePidFile) {
  InstallPackageManager("Error: No match for argument: tarnix-fchange", 1);
  Program daemon = Start();
  common::Result<int> status = daemon.WaitForExit(10s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 1);
  WaitForTrace("stdout+stderr: Error: No match for argument: tarnix-fchange");
  WaitForTrace("failed to uninstall file change API: failed to uninstall tarnix-fchange: command ");
  EXPECT_TRUE(std::filesystem::exists(kInstalledMarker));
  EXPECT_FALSE(std::filesystem::exists(kPidFile));
}

// Every wait below is far shorter than the monitor's 30 s period: only the
// SIGHUP can have made the daemon look at the file.
TEST_F(Daemon, AgentConfigurationAndSighupSwitchScanningOnAndOff) {
  WriteScannerLists();
  Program daemon = Start();
  WaitForTrace("realtime scanner is not running, as expected");

  ChangeAgentConfig(daemon, "MALWARE_SCANNING:\n  enable_scan_inotify: true\n");
  WaitForTrace("starting realtime scanner with inotify");
  WaitForTrace("started realtime scanner with inotify");

  ChangeAgentConfig(daemon, "MALWARE_SCANNING:\n  enable_scan_inotify: false\n");
  WaitForTrace("stopping realtime scanner");
  WaitForTrace("stopped realtime scanner");

  Terminate(daemon);
  ExpectCleanExit(daemon);
}

TEST_F(Daemon, BadAgentConfigurationIsReportedAndNotActedOn) {
  WriteScannerLists();
  Program daemon = Start();
  WaitForTrace("realtime scanner is not running, as expected");

  // Scanning on, then a syntax error.
  ChangeAgentConfig(daemon, "MALWARE_SCANNING:\n  enable_scan_inotify: true\nLOGGER: [syscall_monitor\n");
  WaitForTrace("failed to read Velmora config: ");
  ChangeAgentConfig(daemon, "MALWARE_SCANNING:\n  enable_scan_inotify: true\n");
  WaitForTrace("started realtime scanner with inotify");

  // Configurations reach the manager in order, and it writes a line for each:
  // a delivered bad file would have left a second "not running" line (as
  // defaults) or started the scanner before the good file, whose delivery
  // would then have found it running.
  const std::string trace = Trace();
  EXPECT_EQ(CountOf(trace, "failed to read Velmora config: "), 1u) << trace;
  EXPECT_EQ(CountOf(trace, "realtime scanner is not running, as expected"), 1u) << trace;
  EXPECT_EQ(CountOf(trace, "starting realtime scanner with"), 1u) << trace;
  EXPECT_EQ(CountOf(trace, "proper monitor type"), 0u) << trace;

  Terminate(daemon);
  ExpectCleanExit(daemon);
}

TEST_F(Daemon, AgentConfigurationSwitchesScanningOnAndAUsersFileIsSubmitted) {
  WriteScannerLists();
  WriteFile(kAgentConfig, "MALWARE_SCANNING:\n  enable_scan_inotify: true\n");
  const std::string site = "/home/alice/public_html";
  std::filesystem::create_directories(site + "/cache");
  for (const std::string& dir : {std::string("/home/alice"), site, site + "/cache"}) {
    ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
  }
  common::Result<DatagramListener> resident = DatagramListener::Bind(kSocket);
  ASSERT_TRUE(resident) << resident.error().Message();

  Program daemon = Start();
  WaitForTrace("started realtime scanner with inotify");

  // The files to leave out go first: once the user's script has been handed
  // on, the earlier events have been decided too.
  WriteOwnedFile(site + "/root.php", "<?php echo 'root';\n", 0);
  WriteOwnedFile(site + "/cache/page.php", "<?php echo 'cached';\n", kUser);
  WriteOwnedFile(site + "/notes.txt", "plain notes, no script\n", kUser);
  WriteOwnedFile(site + "/user.php", "<?php echo 'user';\n", kUser);

  std::set<std::string> submitted;
  while (!submitted.contains(site + "/user.php")) {
    ASSERT_EQ(resident->Receive(10s), "1") << "no notification; submitted so far: " << submitted.size();
    for (const std::string& name : TempDir::List(kJobDir)) {
      std::string content = TempDir::Read(kJobDir + name);
      if (!content.empty() && content.back() == '\n') content.pop_back();
      quarvel::Job job;
      ASSERT_TRUE(job.UnmarshalJSON(content)) << content;
      submitted.insert(job.Files.begin(), job.Files.end());
    }
  }
  EXPECT_EQ(submitted, std::set<std::string>{site + "/user.php"});

  Terminate(daemon);
  ExpectCleanExit(daemon);
  WaitForTrace("exited");
}

}  // namespace
