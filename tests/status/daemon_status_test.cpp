// The daemon as the service manager sees it: the real binary in the namespace
// sandbox, with a datagram socket of the test's own as its NOTIFY_SOCKET.
// Readiness after the first walk, the status line, a reload, the stop, and
// the signals that must end nothing.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "support/daemon_sandbox.h"
#include "support/datagram_listener.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DatagramListener;
using testing_support::JobFiles;
using testing_support::kJobDir;
using testing_support::Program;
using testing_support::WriteOwnedFile;

constexpr uid_t kUser = 1000;
const std::string kSite = "/home/alice/public_html";
const std::string kNotifySocket = "/run/velmo-test-notify/notify.sock";

std::string FirstField(const std::string& message) { return message.substr(0, message.find('\n')); }

class DaemonStatus : public testing_support::DaemonSandbox {
 protected:
  DaemonStatus() : DaemonSandbox(DAEMON_PATH) {}

  void SetUp() override {
    DaemonSandbox::SetUp();
    if (IsSkipped()) return;
    common::Result<DatagramListener> bound = DatagramListener::Bind(kNotifySocket);
    ASSERT_TRUE(bound) << bound.error().Message();
    listener_.emplace(std::move(*bound));
    // A resident scanner that answers: one that does not leads the line.
    common::Result<DatagramListener> resident = DatagramListener::Bind(testing_support::kResidentSocket);
    ASSERT_TRUE(resident) << resident.error().Message();
    resident_.emplace(std::move(*resident));
    // The daemon inherits the test's environment.
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", kNotifySocket.c_str(), 1), 0);
  }

  // The daemon scanning alice's site, or with scanning off.
  Program StartWith(bool scanning, bool fanotify = false) {
    testing_support::WriteScannerLists();
    testing_support::WriteAgentConfig(scanning, fanotify);
    testing_support::MakeUserDirectories(kSite, kUser);
    return Start();
  }

  // The messages up to and with the first whose first field is field.
  std::vector<std::string> Until(std::string_view field, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (messages.empty() || FirstField(messages.back()) != field) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::optional<std::string> message = listener_->Receive(std::max(left, 0ms));
      if (!message) {
        ADD_FAILURE() << "no " << field << " within " << timeout.count() << " ms";
        break;
      }
      messages.push_back(std::move(*message));
    }
    return messages;
  }

  // The next status line that contains text.
  std::string StatusWith(std::string_view text) {
    for (;;) {
      std::optional<std::string> message = listener_->Receive(20s);
      if (!message) {
        ADD_FAILURE() << "no status with " << text;
        return "";
      }
      if (message->starts_with("STATUS=") && message->find(text) != std::string::npos) return *message;
    }
  }

  void Stop(Program& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(FirstField(Until("STOPPING=1").back()), "STOPPING=1");
    ExpectCleanExit(daemon);
  }

  std::optional<DatagramListener> listener_;
  std::optional<DatagramListener> resident_;
};

// Waits until every path is in a complete job, looking again at each job
// the directory gains.
void ExpectInJobs(const std::set<std::string>& paths) {
  common::Fd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.Get(), kJobDir.c_str(), IN_MOVED_TO), 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::set<std::string> jobs = JobFiles();
    if (std::includes(jobs.begin(), jobs.end(), paths.begin(), paths.end())) return;
    if (std::chrono::steady_clock::now() > deadline) {
      std::vector<std::string> missing;
      std::set_difference(paths.begin(), paths.end(), jobs.begin(), jobs.end(), std::back_inserter(missing));
      FAIL() << missing.size() << " files never reached a job, " << missing.front() << " among them";
    }
    pollfd ready{.fd = watch.Get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 1000) > 0) {
      char events[4096];
      (void)!::read(watch.Get(), events, sizeof events);
    }
  }
}

// 9,000 directories take the walk's throttle some 3 s: long enough for the
// status to show the walk, which goes before READY=1; at READY=1 every one
// of them is watched, so files written into them at once all reach a job.
TEST_F(DaemonStatus, ReadyComesOnceTheFirstWalkIsDoneAndNotBefore) {
  testing_support::MakeUserDirectories(kSite, kUser);
  std::vector<std::string> leaves;
  for (int top = 0; top < 60; ++top) {
    for (int leaf = 0; leaf < 150; ++leaf) leaves.push_back(fmt::format("{}/d{}/e{}", kSite, top, leaf));
  }
  for (const std::string& leaf : leaves) std::filesystem::create_directories(leaf);
  Program daemon = StartWith(true);

  const std::vector<std::string> start = Until("READY=1");
  ASSERT_FALSE(start.empty());
  bool walkShown = false;
  for (size_t i = 0; i + 1 < start.size(); ++i) {
    SCOPED_TRACE(start[i]);
    EXPECT_TRUE(start[i].starts_with("STATUS="));
    EXPECT_NE(start[i].find("\nEXTEND_TIMEOUT_USEC="), std::string::npos);
    walkShown = walkShown || start[i].starts_with("STATUS=walking: ");
  }
  EXPECT_TRUE(walkShown);
  std::smatch ready;
  ASSERT_TRUE(std::regex_match(start.back(), ready,
                               std::regex("READY=1\nSTATUS=inotify: ([0-9,]+) directories watched; since start: 0 "
                                          "files submitted in 0 jobs, 0 queue overflows; no job yet")))
      << start.back();
  std::string watched = ready[1];
  std::erase(watched, ',');
  EXPECT_GE(std::stoul(watched), leaves.size() + 60 + 1);

  std::set<std::string> written;
  for (size_t i = 0; i < leaves.size(); i += 10) {
    written.insert(leaves[i] + "/index.php");
    WriteOwnedFile(leaves[i] + "/index.php", "<?php echo 1;\n", kUser);
  }
  ExpectInJobs(written);
  EXPECT_NE(WaitForTrace("first walk done: " + std::string(ready[1]) + " directories watched in "), "");
  Stop(daemon);
}

// The security suite's agent may write the path lists long after the
// daemon starts (a first install): the daemon is ready at once with a status
// that says what it waits for, so that no install or boot waits with it,
// and it reads the lists as soon as they are written, not at its next retry.
TEST_F(DaemonStatus, WithoutItsPathListsItIsReadyAndStartsOnceTheyAreWritten) {
  testing_support::WriteAgentConfig(true);
  testing_support::MakeUserDirectories(kSite, kUser);
  std::filesystem::remove_all(testing_support::kScannerListsDir);
  Program daemon = Start();
  const std::string ready = Until("READY=1", 20s).back();
  EXPECT_TRUE(ready.starts_with("READY=1\nSTATUS=waiting for the scanner path lists: ")) << ready;

  // Written as an agent would: the tree made, then one list after another.
  testing_support::WriteScannerLists();
  const std::string running = StatusWith("STATUS=inotify: ");
  EXPECT_EQ(running.find("EXTEND_TIMEOUT_USEC"), std::string::npos) << running;
  WriteOwnedFile(kSite + "/after-the-lists.php", "<?php echo 1;\n", kUser);
  ExpectInJobs({kSite + "/after-the-lists.php"});
  Stop(daemon);
}

// An agent configuration that cannot be read leaves the defaults in force
// (scanning off), as it should; the operator is told why at once.
TEST_F(DaemonStatus, AnUnreadableAgentConfigurationIsShownAsScanningOffWithItsCause) {
  testing_support::WriteScannerLists();
  testing_support::WriteFile(testing_support::kAgentConfigFile, "MALWARE_SCANNING: [unclosed\n");
  Program daemon = Start();
  const std::string ready = Until("READY=1", 20s).back();
  EXPECT_TRUE(ready.starts_with("READY=1\nSTATUS=scanning off: the agent configuration could not be read: ")) << ready;
  Stop(daemon);
}

class DaemonStatusPerBackEnd : public DaemonStatus, public ::testing::WithParamInterface<bool> {};

TEST_P(DaemonStatusPerBackEnd, TheStatusNamesTheBackEndAndFollowsTheFilesSubmitted) {
  const bool fanotify = GetParam();
  Program daemon = StartWith(true, fanotify);
  const std::string ready = Until("READY=1").back();
  EXPECT_TRUE(std::regex_match(ready, std::regex(fanotify ? "READY=1\nSTATUS=fanotify: [0-9,]+ mounts? watched; .*"
                                                          : "READY=1\nSTATUS=inotify: [0-9,]+ directories watched; .*")))
      << ready;

  WriteOwnedFile(kSite + "/first.php", "<?php echo 1;\n", kUser);
  const std::string submitted = StatusWith("since start: 1 file submitted in 1 job, 0 queue overflows; last job at ");
  EXPECT_TRUE(submitted.starts_with(fanotify ? "STATUS=fanotify: " : "STATUS=inotify: ")) << submitted;
  EXPECT_EQ(submitted.find("EXTEND_TIMEOUT_USEC"), std::string::npos);
  Stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DaemonStatusPerBackEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "fanotify" : "inotify"; });

// Scanning off is a settled start too. A SIGHUP that switches scanning on is
// a reload that ends only once the scanner has walked; one that changes
// nothing ends at once.
TEST_F(DaemonStatus, ASighupReloadIsReadyAgainOnceItsConfigurationIsActedOn) {
  Program daemon = StartWith(false);
  EXPECT_EQ(Until("READY=1").back(),
            "READY=1\nSTATUS=scanning off; since start: 0 files submitted in 0 jobs, 0 queue overflows; no job yet");

  testing_support::WriteAgentConfig(true);
  daemon.Signal(SIGHUP);
  std::vector<std::string> reload = Until("READY=1");
  ASSERT_GE(reload.size(), 2u);
  EXPECT_TRUE(reload.front().starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reload.front();
  EXPECT_TRUE(reload.back().starts_with("READY=1\nSTATUS=inotify: ")) << reload.back();

  daemon.Signal(SIGHUP);
  reload = Until("READY=1");
  EXPECT_EQ(FirstField(reload.front()), "RELOADING=1");
  Stop(daemon);
}

TEST_F(DaemonStatus, Sigusr1LogsTheStatusAndNoSignalItDoesNotUseEndsIt) {
  Program daemon = StartWith(true);
  (void)Until("READY=1");
  WriteOwnedFile(kSite + "/first.php", "<?php echo 1;\n", kUser);
  (void)StatusWith("1 file submitted in 1 job");

  daemon.Signal(SIGUSR1);
  EXPECT_NE(WaitForTrace("status: inotify: ").find("since start: 1 file submitted in 1 job"), std::string::npos);
  for (int signal : {SIGUSR2, SIGALRM, SIGPWR, SIGIO, SIGRTMIN + 3, SIGRTMAX}) daemon.Signal(signal);
  daemon.Signal(SIGUSR1);
  WaitForTraceCount("status: inotify: ", 2);

  WriteOwnedFile(kSite + "/second.php", "<?php echo 2;\n", kUser);
  (void)StatusWith("2 files submitted in 2 jobs");
  Stop(daemon);
}

}  // namespace
