// velmo-realtime-av run as the service manager runs it, with its real fixed
// paths inside a private mount namespace: start-up, the agent configuration
// switching scanning on, a user's file handed to the resident scanner, and
// the shutdown.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "quarvel/job.h"
#include "support/daemon_sandbox.h"
#include "support/datagram_listener.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "utils/flock.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DatagramListener;
using testing_support::Program;
using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::WriteFile;
using testing_support::WriteOwnedFile;
using testing_support::WriteScannerLists;

const std::string kDaemon = DAEMON_PATH;
const std::string& kPidFile = testing_support::kDaemonPidFile;
const std::string& kLockFile = testing_support::kDaemonLockFile;
const std::string& kTraceFile = testing_support::kDaemonTraceFile;
const std::string& kListsDir = testing_support::kScannerListsDir;
const std::string& kAgentConfig = testing_support::kAgentConfigFile;
const std::string& kJobDir = testing_support::kJobDir;
const std::string& kSocket = testing_support::kResidentSocket;
constexpr uid_t kUser = 1000;

class Daemon : public testing_support::DaemonSandbox {
 protected:
  Daemon() : DaemonSandbox(kDaemon) {}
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
  // The cleanup mode cannot take the lock while the daemon holds it.
  utils::Flock cleanup(kLockFile);
  common::Status locked = cleanup.TryLock();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "file " + kLockFile + " is already locked");

  // The second signal lands while the first one's shutdown runs: it is dropped.
  daemon.Signal(SIGTERM);
  daemon.Signal(SIGTERM);
  ExpectCleanExit(daemon);
  WaitForTrace("exited");
  EXPECT_EQ(TempDir::Read(kTraceFile).find("starting realtime scanner"), std::string::npos);
  EXPECT_TRUE(TempDir::List(kJobDir).empty());
}

TEST_F(Daemon, AgentConfigurationSwitchesScanningOnAndAUsersFileIsSubmitted) {
  WriteScannerLists();
  WriteFile(kAgentConfig, "MALWARE_SCANNING:\n  enable_scan_inotify: true\n");
  const std::string site = "/home/alice/public_html";
  std::filesystem::create_directories(site);
  ASSERT_EQ(::chown("/home/alice", kUser, kUser), 0);
  ASSERT_EQ(::chown(site.c_str(), kUser, kUser), 0);
  common::Result<DatagramListener> resident = DatagramListener::Bind(kSocket);
  ASSERT_TRUE(resident) << resident.error().Message();

  Program daemon = Start();
  WaitForTrace("started realtime scanner with inotify");

  // The root-owned file goes first: once the user's file has been handed on,
  // the earlier event has been decided too.
  WriteOwnedFile(site + "/root.php", "<?php echo 'root';\n", 0);
  WriteOwnedFile(site + "/user.php", "<?php echo 'user';\n", kUser);

  std::set<std::string> submitted;
  while (!submitted.contains(site + "/user.php")) {
    ASSERT_EQ(resident->Receive(10s), "1") << "no notification; submitted so far: " << submitted.size();
    for (const std::string& name : TempDir::List(kJobDir)) {
      std::string content = TempDir::Read(kJobDir + name);
      if (!content.empty() && content.back() == '\n') content.pop_back();
      quarvel::job job;
      ASSERT_TRUE(job.UnmarshalJSON(content)) << content;
      submitted.insert(job.Files.begin(), job.Files.end());
    }
  }
  EXPECT_EQ(submitted, std::set<std::string>{site + "/user.php"});

  daemon.Signal(SIGTERM);
  ExpectCleanExit(daemon);
  WaitForTrace("exited");
}

}  // namespace
