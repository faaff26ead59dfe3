#include "agent/config_monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/signals.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 20ms;
// How long a test waits for something that must happen; reached only when the
// monitor is broken.
constexpr auto kPatience = 10s;
// How long a test waits to see that nothing is delivered: three periods, so
// that several periodic checks run in between.
constexpr auto kThreePeriods = 3 * kPeriod;
// The same after Reload, whose check runs at once: a stat and a read of a
// small file take far less.
constexpr auto kAfterReload = 100ms;

const std::string kScanningOn = "MALWARE_SCANNING:\n  enable_scan_inotify: true\n";
const std::string kOptimized = "MALWARE_SCANNING:\n  enable_scan_inotify: true\n  optimize_realtime_scan: true\n";

Config Scanning(bool optimize) {
  Config config;
  config.MALWARE_SCANNING = {true, optimize};
  return config;
}

// What the monitor hands over next, on either channel.
struct Next {
  enum Kind { Value, Error, ValuesClosed, ErrorsClosed, Nothing } kind = Nothing;
  Config config;
  std::string error;
};

class ConfigMonitorTest : public ::testing::Test {
 protected:
  ~ConfigMonitorTest() override { Stop(); }

  void Start(std::chrono::nanoseconds period) {
    monitor_.emplace(NewConfigMonitor(path_, period, common::Chan<Config>(), common::Chan<common::Error>()));
    runner_ = std::jthread([this] { monitor_->Run(done_); });
  }
  void Stop() {
    done_.Close();
    if (runner_.joinable()) runner_.join();
  }

  // Puts the file in place whole, with a modification time of mtime seconds
  // after the epoch, so that no check sees it half written.
  void Write(const std::string& content, time_t mtime) const {
    const std::string draft = dir_.Sub("draft");
    dir_.Write("draft", content);
    const timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, draft.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(draft.c_str(), path_.c_str()), 0);
  }

  Next Receive(common::Clock::duration within = kPatience) const {
    Next next;
    common::Timer timer(within);
    common::Select()
        .Recv(monitor_->Values(),
              [&](std::optional<Config> config) {
                next.kind = config ? Next::Value : Next::ValuesClosed;
                if (config) next.config = *config;
              })
        .Recv(monitor_->Errors(),
              [&](std::optional<common::Error> err) {
                next.kind = err ? Next::Error : Next::ErrorsClosed;
                if (err) next.error = err->Message();
              })
        .OnTimer(timer, [] {})
        .Wait();
    return next;
  }

  void ExpectValue(const Config& expected) const {
    const Next next = Receive();
    ASSERT_EQ(next.kind, Next::Value) << next.error;
    EXPECT_EQ(next.config, expected);
  }

  testing_support::TempDir dir_;
  std::string path_ = dir_.Sub("velmora-merged.config");
  common::Chan<common::Unit> done_;
  std::optional<ConfigMonitor> monitor_;
  std::jthread runner_;
};

TEST_F(ConfigMonitorTest, MissingFileGivesDefaultsOnceThenTheFileOnceCreated) {
  Start(kPeriod);
  ExpectValue(Config{});
  EXPECT_EQ(Receive(kThreePeriods).kind, Next::Nothing);
  Write(kScanningOn, 1000);
  ExpectValue(Scanning(false));
}

TEST_F(ConfigMonitorTest, UnchangedFileIsDeliveredAtStartAndAfterTheFirstPeriodOnly) {
  Write(kScanningOn, 1000);
  Start(kPeriod);
  ExpectValue(Scanning(false));
  ExpectValue(Scanning(false));
  EXPECT_EQ(Receive(kThreePeriods).kind, Next::Nothing);
}

TEST_F(ConfigMonitorTest, FollowsOnlyModificationTimesThatMoveForward) {
  Write(kScanningOn, 1000);
  Start(kPeriod);
  ExpectValue(Scanning(false));
  ExpectValue(Scanning(false));
  Write(kOptimized, 1001);
  ExpectValue(Scanning(true));
  // An older file in its place is not noticed: the last configuration stays.
  Write(kScanningOn, 900);
  EXPECT_EQ(Receive(kThreePeriods).kind, Next::Nothing);
  // Nor is a deleted one.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(Receive(kThreePeriods).kind, Next::Nothing);
}

TEST_F(ConfigMonitorTest, ReloadChecksAtOnceButDoesNotForceARead) {
  Write(kScanningOn, 1000);
  Start(1h);
  ExpectValue(Scanning(false));
  monitor_->Reload();
  ExpectValue(Scanning(false));  // the first check, whose remembered time is unset
  monitor_->Reload();
  EXPECT_EQ(Receive(kAfterReload).kind, Next::Nothing);
  Write(kOptimized, 1001);
  monitor_->Reload();
  ExpectValue(Scanning(true));
}

// What the daemon's reload readiness is made of: an asked check's end comes
// after its configuration, if any, was taken, and counts every one taken.
TEST_F(ConfigMonitorTest, AskedChecksAreToldAsTheyBeginAndEndWithHowManyConfigurationsWereTaken) {
  Write(kScanningOn, 1000);
  common::Chan<std::string> told(16);
  monitor_.emplace(NewConfigMonitor(path_, 1h, common::Chan<Config>(), common::Chan<common::Error>()));
  monitor_->ObserveAskedChecks({.begun = [&] { (void)told.Send("begun"); },
                                .ended = [&](uint64_t taken) { (void)told.Send(fmt::format("ended {}", taken)); }});
  runner_ = std::jthread([this] { monitor_->Run(done_); });
  ExpectValue(Scanning(false));
  monitor_->Reload();
  ExpectValue(Scanning(false));
  EXPECT_EQ(told.Recv(), "begun");
  EXPECT_EQ(told.Recv(), "ended 2");
  monitor_->Reload();  // unchanged: nothing taken
  EXPECT_EQ(told.Recv(), "begun");
  EXPECT_EQ(told.Recv(), "ended 2");
  Write("MALWARE_SCANNING: [\n", 1001);
  monitor_->Reload();
  EXPECT_EQ(Receive().kind, Next::Error);
  EXPECT_EQ(told.Recv(), "begun");
  EXPECT_EQ(told.Recv(), "ended 2");
  Write(kOptimized, 1002);
  monitor_->Reload();
  ExpectValue(Scanning(true));
  EXPECT_EQ(told.Recv(), "begun");
  EXPECT_EQ(told.Recv(), "ended 3");
}

TEST_F(ConfigMonitorTest, HangupSignalChecksAtOnce) {
  // As the daemon does before it starts a thread: the monitor's signal
  // descriptor then receives the signal, whichever thread it was sent to.
  ASSERT_TRUE(common::BlockSignals({SIGHUP}));
  Write(kScanningOn, 1000);
  Start(1h);
  ExpectValue(Scanning(false));
  Write(kOptimized, 1001);
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ExpectValue(Scanning(true));
}

TEST_F(ConfigMonitorTest, BadFileAfterStartIsReportedNotDeliveredAndNotRetried) {
  Write(kScanningOn, 1000);
  Start(1h);
  ExpectValue(Scanning(false));
  monitor_->Reload();
  ExpectValue(Scanning(false));
  Write("MALWARE_SCANNING: [\n", 1001);
  monitor_->Reload();
  const Next failed = Receive();
  ASSERT_EQ(failed.kind, Next::Error);
  EXPECT_EQ(failed.error, "failed to read Velmora config: yaml: line 2: end of sequence flow not found");
  // Unchanged since the failed read: not read again.
  monitor_->Reload();
  EXPECT_EQ(Receive(kAfterReload).kind, Next::Nothing);
  Write(kOptimized, 1002);
  monitor_->Reload();
  ExpectValue(Scanning(true));
}

TEST_F(ConfigMonitorTest, BadFileAtStartIsReportedAndWhatWasDecodedDelivered) {
  Write("MALWARE_SCANNING:\n  enable_scan_inotify: true\n  optimize_realtime_scan: maybe\n", 1000);
  Start(1h);
  const Next failed = Receive();
  ASSERT_EQ(failed.kind, Next::Error);
  EXPECT_EQ(failed.error,
            "failed to read Velmora config: yaml: unmarshal errors:\n"
            "  line 3: cannot unmarshal !!str `maybe` into bool");
  ExpectValue(Scanning(false));
}

// The daemon shows scanning off for a cause while the configuration in
// force is the defaults of a failed first read, until one is read.
TEST_F(ConfigMonitorTest, EachOfferedConfigurationIsToldWithTheFailureItCameFrom) {
  Write("MALWARE_SCANNING: [\n", 1000);
  common::Chan<std::string> told(16);
  monitor_.emplace(NewConfigMonitor(path_, 1h, common::Chan<Config>(), common::Chan<common::Error>()));
  monitor_->ObserveOffers([&](const std::optional<common::Error>& failure) {
    (void)told.Send(failure ? "failed: " + failure->Message() : std::string("read"));
  });
  runner_ = std::jthread([this] { monitor_->Run(done_); });
  EXPECT_EQ(Receive().kind, Next::Error);
  ExpectValue(Config{});
  const std::optional<std::string> first = told.Recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("failed: yaml: ")) << *first;
  Write(kScanningOn, 1001);
  monitor_->Reload();
  ExpectValue(Scanning(false));
  EXPECT_EQ(told.Recv(), "read");
}

TEST_F(ConfigMonitorTest, DoneEndsRunWhileAConfigurationWaitsForItsReceiver) {
  Write(kScanningOn, 1000);
  Start(kPeriod);
  Stop();  // returns only once Run has returned
  EXPECT_EQ(monitor_->Values().Recv(), std::nullopt);
  EXPECT_EQ(monitor_->Errors().Recv(), std::nullopt);
}

TEST_F(ConfigMonitorTest, DoneEndsRunWhileAnErrorWaitsForItsReceiver) {
  Write("MALWARE_SCANNING: [\n", 1000);
  Start(kPeriod);
  Stop();
  EXPECT_EQ(monitor_->Values().Recv(), std::nullopt);
  EXPECT_EQ(monitor_->Errors().Recv(), std::nullopt);
}

TEST_F(ConfigMonitorTest, DoneWhileWaitingForTheNextCheckClosesBothChannels) {
  Start(1h);
  ExpectValue(Config{});
  done_.Close();
  bool valuesClosed = false, errorsClosed = false;
  while (!valuesClosed || !errorsClosed) {
    const Next next = Receive();
    ASSERT_TRUE(next.kind == Next::ValuesClosed || next.kind == Next::ErrorsClosed) << next.kind;
    (next.kind == Next::ValuesClosed ? valuesClosed : errorsClosed) = true;
  }
  Stop();
}

}  // namespace
}  // namespace agent
