// The services runner in the test process, inside a private mount namespace
// where the daemon's configuration and state directories are empty tmpfs
// mounts: the daemon configuration it reads, and the order of its stop.
#include "realtimeav/runner.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "logging/logging.h"
#include "support/log_recorder.h"
#include "support/namespace_sandbox.h"

namespace realtimeav {
namespace {

using namespace std::chrono_literals;
using ReplyChan = common::Chan<common::Unit>;

// A host on which only inotify is ever chosen; the runner's manager never
// starts the scanner in these tests anyway.
HostFacts PlainHost() {
  auto no = [](const std::string&, const std::string&, const std::string&) { return false; };
  return HostFacts{
      .osName = [] { return std::string("debian"); },
      .osVersion = [] { return std::string("12"); },
      .kernelRelease = [] { return common::Result<std::string>("6.1.0"); },
      .directWatcherSupported = no,
      .supported = no,
      .fileChangeAPIBroken = [] { return false; },
      .installed = [] { return false; },
      .installedByUs = [] { return false; },
      .remove = [] { return common::Status{}; },
      .runFileChangeInstallationService = [] {},
  };
}

// Whether reply is closed within timeout.
bool ClosedWithin(const ReplyChan& reply, std::chrono::milliseconds timeout) {
  bool closed = false;
  common::Timer timer(timeout);
  common::Select().Recv(reply, [&](std::optional<common::Unit>) { closed = true; }).OnTimer(timer, [] {}).Wait();
  return closed;
}

class ServicesRunner : public testing_support::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    logging::SetLevel(logging::Level::Trace);
  }

  // Starts the runner and waits until its manager has taken one configuration.
  void StartRunner() {
    runner_ = std::jthread([this] { runScanner(scanner_, configs_, stop_, host_); });
    ASSERT_EQ(configs_.Send(agent::Config{}), common::ChanStatus::Ok);
    WaitForLine("realtime scanner is not running, as expected");
  }

  void WaitForLine(std::string_view text) {
    while (std::optional<std::string> line = log_.NextLine()) {
      if (line->find(text) != std::string::npos) return;
    }
    FAIL() << "no log line with " << text;
  }

  bool Logged(std::string_view text) const {
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The runner's end, whatever a test left open.
  void TearDown() override {
    configs_.Close();
    if (runner_.joinable()) {
      ReplyChan reply;
      (void)stop_.Send(reply);
      runner_.join();
    }
  }

  testing_support::LogRecorder log_;
  scanner::RealtimeScanner scanner_{std::make_shared<scanner::Prefilter>(std::vector<std::string>{}),
                                    scanner::ScannerConfig{}};
  HostFacts host_ = PlainHost();
  common::Chan<agent::Config> configs_;
  common::Chan<ReplyChan> stop_;
  std::jthread runner_;
};

TEST_F(ServicesRunner, StopIsAnsweredOnlyOnceTheConfigurationsHaveEnded) {
  StartRunner();
  // Without a configuration file the defaults are used, and said so at Trace level.
  EXPECT_TRUE(Logged("using realtime config: " + config::FormatConfig(config::Config{})));
  EXPECT_FALSE(Logged("failed to read realtime-av config"));

  ReplyChan reply;
  ASSERT_EQ(stop_.Send(reply), common::ChanStatus::Ok);
  // The manager still follows the open configuration channel. A runner that
  // answered without waiting for it would do so at once; 200 ms is ample.
  EXPECT_FALSE(ClosedWithin(reply, 200ms));
  configs_.Close();
  // The cleaner, on a period of a minute, stops at once too.
  EXPECT_TRUE(ClosedWithin(reply, 10s));
  runner_.join();
}

TEST_F(ServicesRunner, BadDaemonConfigurationIsReportedAndTheServicesRunAnyway) {
  std::ofstream(std::string(config::ConfigPath)) << "cleanup:\n  frequency: often\n";
  StartRunner();
  EXPECT_TRUE(Logged("failed to read realtime-av config " + std::string(config::ConfigPath) + ": "));
  EXPECT_FALSE(Logged("using realtime config: "));
}

}  // namespace
}  // namespace realtimeav
