// The control command against the real daemon in the namespace sandbox:
// status with its exit status for monitoring, explain, and check-config
// without a daemon.
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_sandbox.h"
#include "support/datagram_listener.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DatagramListener;
using testing_support::Program;
using testing_support::ProgramResult;

// The site directory and its files are owned by this uid.
constexpr uid_t kUser = 1000;
const std::string kSite = "/home/alice/public_html";
// This is the daemon configuration path that status --json reports and check-config names in its
// messages.
const std::string kDaemonConfig = "/etc/velmo-realtime-av/config.yaml";

class Ctl : public testing_support::DaemonSandbox {
 protected:
  Ctl() : DaemonSandbox(DAEMON_PATH) {}

  // When the sandbox is skipped, nothing else is set up. Otherwise the resident scanner's datagram
  // socket is bound before any daemon starts, so status can report that it answers.
  void SetUp() override {
    DaemonSandbox::SetUp();
    if (IsSkipped()) return;
    common::Result<DatagramListener> resident = DatagramListener::Bind(testing_support::kResidentSocket);
    ASSERT_TRUE(resident) << resident.error().Message();
    // The listener is kept in an optional so a test can reset it to make the scanner unreachable.
    resident_.emplace(std::move(*resident));
    testing_support::WriteScannerLists();
    testing_support::MakeUserDirectories(kSite, kUser);
  }

  // A failure to run the command is recorded as a test failure, and an empty ProgramResult is
  // returned so the caller's own checks fail instead of reading an error.
  static ProgramResult Run(std::vector<std::string> args) {
    common::Result<ProgramResult> ran = testing_support::RunProgram(CTL_PATH, std::move(args));
    EXPECT_TRUE(ran) << ran.error().Message();
    return ran ? *ran : ProgramResult{};
  }

  // status, once the daemon has settled (its first walk done, or scanning off).
  ProgramResult SettledStatus(const std::string& settled) {
    // Polls up to 100 times at 100 ms intervals, about ten seconds. It returns the last status
    // even if the text never appeared, so the caller's expectation prints that output.
    ProgramResult status;
    for (int tries = 0; tries < 100; ++tries) {
      status = Run({"status"});
      if (status.out.find(settled) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  }

  // Once the services run, SIGTERM must end the daemon cleanly, unlike the stop in the waiting
  // test below.
  void Stop(Program& daemon) {
    daemon.Signal(SIGTERM);
    ExpectCleanExit(daemon);
  }

  std::optional<DatagramListener> resident_;
};

// Exit statuses are 0 while protecting, 1 while running without protection, and 3 when no daemon
// answers.
TEST_F(Ctl, StatusAndExplainAnswerFromTheRunningDaemon) {
  testing_support::WriteAgentConfig(true);
  testing_support::WriteOwnedFile(kSite + "/shell.php", "<?php system($_GET[c]);\n", kUser);
  testing_support::WriteOwnedFile(kSite + "/page.html", "<html><body>hello</body></html>\n", kUser);
  Program daemon = Start();
  const ProgramResult status = SettledStatus("state: protecting");
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("back-end: inotify, "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("resident scanner: answers"), std::string::npos) << status.out;

  const ProgramResult json = Run({"status", "--json"});
  EXPECT_EQ(json.status, 0);
  const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << json.out;
  EXPECT_EQ(parsed["protecting"], true);
  EXPECT_EQ(parsed["backend"], "inotify");
  EXPECT_EQ(parsed["configuration"]["files"]["daemon"], kDaemonConfig);

  const struct {
    std::string path, answer;
  } explained[] = {
      {kSite + "/shell.php", kSite + "/shell.php: submitted: its first bytes look like a script\n"},
      {kSite + "/page.html",
       kSite + "/page.html: not submitted: rejected by prefilter: its first 50 bytes look like no script\n"},
      {"/etc/passwd", "/etc/passwd: not submitted: matched by no watched path list\n"},
  };
  for (const auto& e : explained) EXPECT_EQ(Run({"explain", e.path}).out, e.answer);

  // The resident scanner gone: running, not protecting.
  resident_.reset();
  // Closing the listener makes the daemon report the scanner unreachable, and status then exits 1.
  const ProgramResult unreachable = SettledStatus("resident scanner: unreachable since ");
  EXPECT_EQ(unreachable.status, 1) << unreachable.out;
  Stop(daemon);
  EXPECT_EQ(Run({"status"}).status, 3);
}

TEST_F(Ctl, ABrokenAgentConfigurationIsNotProtectionAndCheckConfigNamesFileAndLine) {
  // The agent file holds an unclosed flow sequence, a YAML syntax error. The daemon file holds a
  // misspelt section.
  testing_support::WriteFile(testing_support::kAgentConfigFile, "MALWARE_SCANNING:\n  enable_scan_inotify: [\n");
  testing_support::WriteFile(kDaemonConfig, "statistics:\n  report_period: 6\nstatstics:\n  paths_sampling_rate: 5\n");
  const ProgramResult checked = Run({"check-config"});
  // check-config runs without a daemon. It exits 1 and reports the daemon file's unknown key with
  // file, line and "(ignored)", and the agent file's parse error prefixed by its file name.
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find(kDaemonConfig + ": line 3: unknown key \"statstics\" (ignored)\n"), std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find(testing_support::kAgentConfigFile + ": yaml: line "), std::string::npos) << checked.out;

  Program daemon = Start();
  // With the agent file unreadable, the daemon still runs and answers, but status exits 1 with
  // scanning off.
  const ProgramResult status = SettledStatus("status: scanning off: the agent configuration could not be read: ");
  EXPECT_EQ(status.status, 1) << status.out;
  Stop(daemon);

  testing_support::WriteAgentConfig(true);
  testing_support::WriteFile(kDaemonConfig, "statistics:\n  report_period: 6\n");
  // With both files valid, the output is exactly one line.
  EXPECT_EQ(Run({"check-config"}).out, "configuration ok\n");
}

// A daemon that waits for its path lists runs, and says why it does not protect.
TEST_F(Ctl, WhileWaitingForThePathListsTheDaemonAnswers) {
  testing_support::WriteAgentConfig(true);
  // Removing the lists directory leaves the daemon waiting for its path lists.
  std::filesystem::remove_all(testing_support::kScannerListsDir);
  Program daemon = Start();
  const ProgramResult status = SettledStatus("status: waiting for the scanner path lists: ");
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  EXPECT_EQ(Run({"explain", kSite + "/x.php"}).out, kSite + "/x.php: not submitted: the path lists are not read yet\n");
  // Before its services run, a stop ends it with the signal's default action.
  daemon.Signal(SIGTERM);
  common::Result<int> ended = daemon.WaitForExit(10s);
  ASSERT_TRUE(ended) << ended.error().Message();
  // The expected 128 plus the signal number is the usual way of reporting a process ended by a
  // signal.
  EXPECT_EQ(*ended, 128 + SIGTERM);
}

}  // namespace
