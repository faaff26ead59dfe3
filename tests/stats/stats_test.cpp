/*
 * Tests the statistics sender: the JSON shape of a Stats record, the text form of the
 * configuration, and how StatsSender builds, sends and schedules reports. The fixture wires the
 * sender to callbacks that hand over the fixture's counters and reset them, to fake /proc files
 * and a faked getconf for process figures, and to TestClock, so elapsed times are exact. Each
 * attempted delivery lands in a channel that the tests drain. Together the tests show that counts
 * are taken once per report, that unreadable process files give zeros plus log lines, and that a
 * stop sends a last report only past half a period.
 */
#include "stats/stats.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/json.h"
#include "support/fake_command.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace stats {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using Json = nlohmann::ordered_json;

// Must match the directory name of the fake /proc files written in SetUp.
constexpr pid_t kPid = 4242;

// A clock the test moves by hand; Reads lets a test wait until the sender
// has looked at it.
class TestClock {
 public:
  // Each read is counted and announced, so a test can wait until the sender's thread has looked at
  // the time.
  common::Clock::time_point Now() {
    std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    return now_;
  }
  void Advance(common::Clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // The clock outlives each sender within one test, so the count restarts before the next sender
  // is built.
  void ResetReads() {
    std::lock_guard lock(mutex_);
    reads_ = 0;
  }
  void WaitForReads(int count) {
    std::unique_lock lock(mutex_);
    // Returns once at least count reads have happened since the last reset; more reads may have
    // happened by then.
    read_.wait(lock, [&] { return reads_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  int reads_ = 0;
  common::Clock::time_point now_ = common::Clock::now();
};

class StatsSenderTest : public testing::Test {
 protected:
  void SetUp() override {
    proc_.Write("4242/stat",
                "4242 (velmo (rt) av) S 1 4242 4242 0 -1 4194560 1500 0 3 0 250 50 0 0 20 0 9 0 42 1000000 3000\n");
    // VmRSS 12345 kB comes out as RSS 12345, so the figure stays in kB; VmPeak must not be taken
    // instead.
    proc_.Write("4242/status", "Name:\tvelmo-realtime-av\nVmPeak:\t  90000 kB\nVmRSS:\t   12345 kB\nThreads:\t9\n");
    commands_.OnOutput("/usr/bin/getconf", "100\n");
  }

  StatsSender Sender(std::chrono::nanoseconds period = 3h) {
    return NewStatsSender(
        StatsSenderOptions{
            .Version = "7.2.0-3",
            .Config = config::Config{},
            .WatcherAPIFn = [] { return watcher::API::Fanotify; },
            .Period = period,
            .CleanupFn = [this] { return std::exchange(cleanup_, quarvel::CleanupStats{}); },
            .ScannerFn = [this] { return std::exchange(scanned_, scanner::ScannerStats{}); },
            .SendFn = [this](const Stats& stats) -> common::Status {
              (void)sent_.Send(stats);
              return sendResult_;
            },
        },
        SenderHost{.files = {.procDir = proc_.Path(), .pid = kPid},
                   .run = commands_.Factory(),
                   .now = [this] { return clock_.Now(); }});
  }

  std::optional<Stats> NextReport() {
    std::optional<Stats> report;
    common::Timer timer(10s);
    // Waits at most 10 s; on timeout the result stays empty.
    common::Select().Recv(sent_, [&](std::optional<Stats> got) { report = std::move(got); }).OnTimer(timer, [] {}).Wait();
    return report;
  }

  testing_support::TempDir proc_;
  testing_support::FakeCommands commands_;
  testing_support::LogRecorder log_;
  TestClock clock_;
  quarvel::CleanupStats cleanup_;
  scanner::ScannerStats scanned_;
  common::Chan<Stats> sent_{16};
  common::Status sendResult_;
};

TEST(StatsJSON, EveryMemberInOrderWithItsType) {
  const Stats stats{
      .JobsCreated = 3, .FilesToScan = 250, .FilesFiltered = 4000000000u,
      .PathsToScanSample = {"/home/a/x.php", "/home/b/<y>.php"},
      .JobsDeleted = 1, .FilesNotScanned = 7, .QueueOverflows = 2, .DirectoriesNotWatched = 5, .CatchUps = 6,
      .RunningTime = 10800.5, .WatcherType = "fanotify", .RSS = 12345, .HeapAlloc = 18446744073709551615u,
      .Period = 10800, .PurgeTimestamp = 1765792800, .PurgeDuration = 0.25,
      .Version = "7.2.0-3", .Config = R"({"ScanRoot":"/"})", .UserCPU = 2.5, .SystemCPU = 0,
  };
  common::Result<std::string> encoded = api::EncodeJSON(ToJSON(stats));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded,
            R"({"jobs_created":3,"files_to_scan":250,"files_filtered":4000000000,)"
            R"("paths_to_scan_sample":["/home/a/x.php","/home/b/\u003cy\u003e.php"],"jobs_deleted":1,)"
            R"("files_not_scanned":7,"queue_overflows":2,"directories_not_watched":5,"catch_ups":6,)"
            R"("running_time":10800.5,)"
            R"("watcher_type":"fanotify",)"
            R"("rss":12345,"heap_alloc":18446744073709551615,"period":10800,"purge_timestamp":1765792800,)"
            R"("purge_duration":0.25,"version":"7.2.0-3","config":"{\"ScanRoot\":\"/\"}","user_cpu":2.5,)"
            R"("system_cpu":0})");

  const Json json = ToJSON(Stats{});
  EXPECT_TRUE(json.at("paths_to_scan_sample").is_array());
  EXPECT_TRUE(json.at("paths_to_scan_sample").empty());
  for (const char* key : {"jobs_created", "files_to_scan", "files_filtered", "jobs_deleted", "files_not_scanned",
                          "queue_overflows", "directories_not_watched", "catch_ups", "rss", "heap_alloc"}) {
    EXPECT_TRUE(json.at(key).is_number_unsigned()) << key;
  }
  for (const char* key : {"running_time", "period", "purge_duration", "user_cpu", "system_cpu"}) {
    EXPECT_TRUE(json.at(key).is_number_float()) << key;
  }
  EXPECT_TRUE(json.at("purge_timestamp").is_number_integer());
  EXPECT_FALSE(json.at("purge_timestamp").is_number_unsigned());
}

TEST(ConfigText, DefaultsAsCompactJSONWithNanoseconds) {
  // Durations are integer nanoseconds: 60000000000 is 60 s, 600000000000 is 600 s, 10800000000000
  // is 3 h and 86400000000000 is 24 h.
  EXPECT_EQ(ConfigText(config::Config{}),
            R"({"ScanRoot":"/","Cleanup":{"Frequency":60000000000,"AgeCutoff":600000000000},)"
            R"("Statistics":{"ReportPeriod":10800000000000,"PathsSamplingRate":2000,"PathsSamplingMax":50000},)"
            R"("CatchUp":{"MaxDowntime":86400000000000}})");
}

TEST_F(StatsSenderTest, ReportTakesTheCountsAndTheProcessFigures) {
  StatsSender sender = Sender();
  cleanup_ = quarvel::CleanupStats{.JobsDeleted = 2, .FilesNotScanned = 9,
                                   .StartTime = std::chrono::system_clock::time_point(1765792800s + 700ms),
                                   .Duration = 1500ms};
  scanned_ = scanner::ScannerStats{.JobsCreated = 5, .FilesToScan = 40, .FilesFiltered = 7,
                                   .PathsToScanSample = {"/home/a/x.php"}, .QueueOverflows = 1,
                                   .DirectoriesNotWatched = 3};
  // 90 min 250 ms after the start time read at construction, so RunningTime is 5400.25 s.
  clock_.Advance(90min + 250ms);

  // The period passed in is reported in seconds: 3 h gives 10800.
  const Stats stats = sender.buildStats(3h);
  EXPECT_EQ(stats.JobsCreated, 5u);
  EXPECT_EQ(stats.FilesToScan, 40u);
  EXPECT_EQ(stats.FilesFiltered, 7u);
  EXPECT_THAT(stats.PathsToScanSample, ElementsAre("/home/a/x.php"));
  EXPECT_EQ(stats.JobsDeleted, 2u);
  EXPECT_EQ(stats.FilesNotScanned, 9u);
  EXPECT_EQ(stats.QueueOverflows, 1u);
  EXPECT_EQ(stats.DirectoriesNotWatched, 3u);
  EXPECT_DOUBLE_EQ(stats.RunningTime, 5400.25);
  EXPECT_EQ(stats.WatcherType, "fanotify");
  EXPECT_EQ(stats.RSS, 12345u);
  EXPECT_DOUBLE_EQ(stats.Period, 10800);
  // A StartTime of 1765792800 s + 700 ms gives 1765792800, so the fraction is cut off; Duration
  // 1500 ms gives 1.5 s.
  EXPECT_EQ(stats.PurgeTimestamp, 1765792800);
  EXPECT_DOUBLE_EQ(stats.PurgeDuration, 1.5);
  EXPECT_EQ(stats.Version, "7.2.0-3");
  EXPECT_EQ(stats.Config, ConfigText(config::Config{}));
  EXPECT_DOUBLE_EQ(stats.UserCPU, 2.5);
  EXPECT_DOUBLE_EQ(stats.SystemCPU, 0.5);
  EXPECT_TRUE(log_.Lines().empty());

  // The counts were taken: the next report starts from zero, and without a
  // counted cleaner run its time is the zero time.
  const Stats next = sender.buildStats(3h);
  EXPECT_EQ(next.JobsCreated, 0u);
  EXPECT_TRUE(next.PathsToScanSample.empty());
  EXPECT_EQ(next.JobsDeleted, 0u);
  EXPECT_EQ(next.PurgeTimestamp, -62135596800);
  EXPECT_EQ(next.PurgeDuration, 0);
}

TEST_F(StatsSenderTest, UnreadableProcessFilesGiveZerosAndErrorLines) {
  // A stat line cut off before the CPU fields gives "no CPU times", and the removed status file
  // gives an open error. Each failure is logged once, its figures are zero, and the report is
  // still built.
  proc_.Write("4242/stat", "4242 (velmo) S 1 2\n");
  std::filesystem::remove(proc_.Sub("4242/status"));
  const Stats stats = Sender().buildStats(3h);
  EXPECT_EQ(stats.RSS, 0u);
  EXPECT_EQ(stats.UserCPU, 0);
  EXPECT_EQ(stats.SystemCPU, 0);
  EXPECT_THAT(log_.Lines(), ElementsAre("failed to read process 4242 stat: " + proc_.Sub("4242/stat") +
                                            ": no CPU times",
                                        "failed to read process 4242 status: open " + proc_.Sub("4242/status") +
                                            ": no such file or directory"));
}

TEST_F(StatsSenderTest, ReportsEveryPeriodClaimingTheWholePeriod) {
  // A 20 ms period makes Run report twice quickly, and each report claims the whole period, 0.02
  // s.
  StatsSender sender = Sender(20ms);
  common::Chan<common::Unit> stop;
  std::jthread task([&] { sender.Run(stop); });
  for (int i = 0; i < 2; ++i) {
    std::optional<Stats> report = NextReport();
    ASSERT_TRUE(report);
    EXPECT_DOUBLE_EQ(report->Period, 0.02);
  }
  // Closing the stop channel is what ends Run.
  stop.Close();
  task.join();
}

TEST_F(StatsSenderTest, AStopAfterMoreThanHalfAPeriodSendsALastReport) {
  struct Case {
    std::chrono::minutes sinceStart;
    bool reported;
  };
  // Half of 3 h is 90 min. At 120 min a last report claims 7200 s, but exactly 90 min sends
  // nothing, like 60 min, so the rule is strictly more than half.
  for (const Case& c : {Case{120min, true}, Case{90min, false}, Case{60min, false}}) {
    StatsSender sender = Sender(3h);
    common::Chan<common::Unit> stop;
    std::jthread task([&] { sender.Run(stop); });
    clock_.WaitForReads(2);  // the start time and the start of Run
    clock_.Advance(c.sinceStart);
    stop.Close();
    task.join();
    std::optional<Stats> report;
    // Default makes the receive non-blocking; the task has already joined, so any last report is
    // already queued.
    common::Select().Recv(sent_, [&](std::optional<Stats> got) { report = std::move(got); }).Default([] {}).Wait();
    ASSERT_EQ(report.has_value(), c.reported) << c.sinceStart.count();
    if (report) {
      EXPECT_DOUBLE_EQ(report->Period, 7200);
    }
    clock_.ResetReads();
  }
}

TEST_F(StatsSenderTest, AFailedDeliveryIsLoggedAndItsCountsLost) {
  sendResult_ = common::Fail(common::Errorf("error response: 500, busy"));
  StatsSender sender = Sender();
  scanned_.JobsCreated = 4;
  // send builds and delivers one report at once, without Run.
  sender.send(3h);
  EXPECT_THAT(log_.Lines(), ElementsAre("failed to send stats: error response: 500, busy"));
  EXPECT_EQ(sender.buildStats(3h).JobsCreated, 0u);
}

}  // namespace
}  // namespace stats
