/*
 * Tests a Board that reports the daemon's state to a service manager over the datagram socket
 * named by NOTIFY_SOCKET, sending STATUS, READY, RELOADING and STOPPING fields, and that logs
 * start progress and problems. Each test points NOTIFY_SOCKET at a listener in a temporary
 * directory and lets the board follow activity_, which the test changes between calls. It then
 * drives the board with Starting, Applied, the reload and stop calls, and Refresh at chosen times,
 * drains the socket and compares the messages exactly. Passing the time to Refresh lets the timed
 * logging be checked without waiting, and LogRecorder catches what is logged.
 */
#include "status/status.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/datagram_listener.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace status {
namespace {

using namespace std::chrono_literals;
using Phase = scanner::ScannerActivity::Phase;
using testing_support::DatagramListener;
using testing_support::LogRecorder;
using testing_support::TempDir;

// The field the tests expect after each status sent before the daemon is ready and while a reload
// is unfinished, so the manager's time-out keeps being pushed back; expected messages append it by
// hand.
const std::string kExtend = "\nEXTEND_TIMEOUT_USEC=600000000";

// The board tells a socket of the test's own, as the service manager's would
// be told; each message is in the socket's queue once the call returns.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener is bound before NOTIFY_SOCKET is set, so any message the board sends lands in a
    // socket that already exists.
    common::Result<DatagramListener> bound = DatagramListener::Bind(dir_.Sub("notify.sock"));
    ASSERT_TRUE(bound) << bound.error().Message();
    listener_.emplace(std::move(*bound));
    // Overwriting replaces any inherited NOTIFY_SOCKET, so the board writes to this test's
    // listener and not to a real manager.
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", listener_->Path().c_str(), 1), 0);
    // With UTC fixed, the time of the last job prints the same on any host; tzset makes the C
    // library read TZ again.
    ASSERT_EQ(::setenv("TZ", "UTC", 1), 0);
    ::tzset();
  }
  // Unset so that nothing running after this test sends to this test's socket.
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }

  // Every message sent so far and not yet taken.
  std::vector<std::string> Sent() {
    // Receive with a zero wait returns nothing once the queue is empty, so this drains what is
    // queued without blocking.
    std::vector<std::string> messages;
    while (std::optional<std::string> message = listener_->Receive(0ms)) messages.push_back(std::move(*message));
    return messages;
  }

  void FollowActivity() {
    // The board reads activity_ through this lambda, so assigning activity_ between calls changes
    // what the next Refresh or Applied reports.
    board_.Follow([this] { return activity_; });
  }
  static scanner::ScannerActivity Running(watcher::API api, uint64_t watched) {
    // With starts = 1 the activity looks like a start that has just ended, which the board logs as
    // a finished walk; the handoff test filters those lines out.
    return {.phase = Phase::Running, .api = api, .watched = watched, .starts = 1};
  }

  TempDir dir_;
  std::optional<DatagramListener> listener_;
  Board board_;
  scanner::ScannerActivity activity_;
  // A fixed base, so each Refresh time is an exact offset and the ten-second logging periods fall
  // where the test expects.
  const common::Clock::time_point t0_ = common::Clock::now();
};

TEST_F(BoardTest, TheStartShowsItsStepsAndWalkAndIsReadyOnceTheFirstConfigurationIsActedOn) {
  // Both identical calls are sent, and the line break in the reason becomes a space in the field.
  board_.Starting("waiting for the scanner path lists: open lists:\nno such file");
  board_.Starting("waiting for the scanner path lists: open lists:\nno such file");
  // A line end would start a field of its own; every attempt renews the time-out.
  const std::string waiting = "STATUS=waiting for the scanner path lists: open lists: no such file" + kExtend;
  EXPECT_EQ(Sent(), (std::vector<std::string>{waiting, waiting}));

  FollowActivity();
  // The default activity still reads as starting here, because Applied has not been called yet.
  board_.Refresh(t0_);
  EXPECT_EQ(Sent(), std::vector<std::string>{"STATUS=starting" + kExtend});
  activity_ = {.phase = Phase::Starting, .api = watcher::API::Inotify, .watched = 12000, .startBegan = t0_};
  // Refreshes at 1 s and 2 s see the same line, and only the first is sent: the board sends only
  // when the line changes, so 12,000 appears once.
  board_.Refresh(t0_ + 1s);
  board_.Refresh(t0_ + 2s);
  activity_.watched = 12001;
  board_.Refresh(t0_ + 3s);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"STATUS=walking: 12,000 directories watched" + kExtend,
                                              "STATUS=walking: 12,001 directories watched" + kExtend}));

  activity_ = Running(watcher::API::Inotify, 12345);
  // The first Applied while running sends READY=1 with the status in one message, and no time-out
  // extension follows once ready.
  board_.Applied();
  board_.Refresh(t0_ + 4s);
  EXPECT_EQ(Sent(), std::vector<std::string>{"READY=1\nSTATUS=inotify: 12,345 directories watched; since start: 0 "
                                             "files submitted in 0 jobs, 0 queue overflows; no job yet"});

  // 2024-05-01 12:00:03 UTC.
  activity_.totals = {.FilesSubmitted = 1, .JobsWritten = 1, .LastJob = std::chrono::system_clock::from_time_t(1714564803)};
  board_.Refresh(t0_ + 5s);
  // Counts of one take the singular "file" and "job", and this second Applied adds no READY, so
  // only the refresh at 5 s is sent.
  board_.Applied();  // a later configuration: the daemon is ready already
  EXPECT_EQ(Sent(), std::vector<std::string>{"STATUS=inotify: 12,345 directories watched; since start: 1 file "
                                             "submitted in 1 job, 0 queue overflows; last job at 2024/05/01 12:00:03"});
}

TEST_F(BoardTest, ScanningOffIsReadyAsSoonAsTheManagerDecidedIt) {
  FollowActivity();
  // The default activity reads as scanning off, so READY is sent at once, with no walk to wait
  // for.
  board_.Applied();
  EXPECT_EQ(Sent(), std::vector<std::string>{"READY=1\nSTATUS=scanning off; since start: 0 files submitted in 0 "
                                             "jobs, 0 queue overflows; no job yet"});
}

// Protection off for a cause the operator must mend leads the line and is
// logged once, until mended.
TEST_F(BoardTest, WhatKeepsProtectionOffLeadsTheLineAndIsLoggedOnce) {
  LogRecorder log;
  FollowActivity();
  board_.AgentConfigInForce(common::Error::New("yaml: line 3: mapping values are not allowed"));
  // The same error again logs nothing, as the single log line shows.
  board_.AgentConfigInForce(common::Error::New("yaml: line 3: mapping values are not allowed"));
  board_.Applied();
  EXPECT_EQ(Sent(), std::vector<std::string>{"READY=1\nSTATUS=scanning off: the agent configuration could not be read: "
                                             "yaml: line 3: mapping values are not allowed; since start: 0 files "
                                             "submitted in 0 jobs, 0 queue overflows; no job yet"});
  // Clearing the error logs the recovery once.
  board_.AgentConfigInForce(std::nullopt);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "scanning off: the agent configuration could not be read: yaml: line 3: mapping values "
                             "are not allowed",
                             "the agent configuration was read"}));

  bool answers = false;
  bool jobDirectory = false;
  // ProbeHandoff hands the board two checks, and each failure leads the status line. While
  // scanning was off the failing checks added nothing to the status and nothing to the log.
  board_.ProbeHandoff({.scanner = [&]() -> common::Status {
                         if (answers) return {};
                         return common::Fail(common::Error::New("can't dial: connection refused"));
                       },
                       .jobDirectory = [&]() -> common::Status {
                         if (jobDirectory) return {};
                         return common::Fail(common::Error::New("job directory missing: /jobs/"));
                       }});
  // With scanning off nothing is handed off, and nothing is wrong with that.
  board_.Refresh(t0_);
  (void)Sent();
  activity_ = Running(watcher::API::Inotify, 3);
  board_.Refresh(t0_ + 1s);
  // The second refresh sends nothing: the line keeps the time the scanner first failed, so it does
  // not change.
  board_.Refresh(t0_ + 2s);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // A regex, because the "since" time comes from the wall clock.
  EXPECT_TRUE(std::regex_match(sent[0], std::regex("STATUS=resident scanner unreachable since [0-9/]+ [0-9:]+; job "
                                                   "directory missing: /jobs/; inotify: 3 directories watched; .*")))
      << sent[0];
  // Both checks pass again, so the causes leave the line and their recoveries are logged.
  answers = jobDirectory = true;
  board_.Refresh(t0_ + 3s);
  EXPECT_EQ(Sent(), std::vector<std::string>{"STATUS=inotify: 3 directories watched; since start: 0 files submitted "
                                             "in 0 jobs, 0 queue overflows; no job yet"});
  std::vector<std::string> lines = log.Lines();
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("first walk done: "); });
  // Once the walk lines are dropped, the six left are: the configuration error, its recovery, the
  // scanner failure with its dial error, the job directory failure, and the two recoveries, in
  // that order.
  ASSERT_EQ(lines.size(), 6u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("resident scanner unreachable since .*: can't dial: connection "
                                                    "refused")))
      << lines[2];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"job directory missing: /jobs/", "the resident scanner answers again",
                                      "the job directory is there again"}));
}

TEST_F(BoardTest, TheLineTellsEachBackEndByWhatItWatches) {
  struct Case {
    scanner::ScannerActivity activity;
    std::string line;
  };
  // Large counts get thousands separators, and an overflow count of one takes the singular.
  const scanner::ScannerTotals many{.FilesSubmitted = 1234567, .JobsWritten = 12346, .QueueOverflows = 1};
  const std::vector<Case> cases = {
      {{.phase = Phase::Starting, .api = watcher::API::Fanotify, .watched = 1}, "marking mounts: 1 mount watched"},
      {{.phase = Phase::Starting, .api = watcher::API::FCAPI, .watched = 1}, "walking: 1 directory watched"},
      {{.phase = Phase::Starting, .api = watcher::API::FCAPIDirect}, "starting fcapi_direct"},
      {{.phase = Phase::Running, .api = watcher::API::Fanotify, .watched = 3, .totals = many},
       "fanotify: 3 mounts watched; since start: 1,234,567 files submitted in 12,346 jobs, 1 queue overflow; no job yet"},
      {{.phase = Phase::Running, .api = watcher::API::FCAPI, .watched = 1000},
       "fcapi: 1,000 directories watched; since start: 0 files submitted in 0 jobs, 0 queue overflows; no job yet"},
      {{.phase = Phase::Running, .api = watcher::API::Inotify, .watched = 12, .catchingUp = true},
       "inotify: 12 directories watched, catching up after a queue overflow; since start: 0 files submitted in 0 jobs, "
       "0 queue overflows; no job yet"},
      {{.phase = Phase::Running, .api = watcher::API::FCAPIDirect, .totals = many},
       "fcapi_direct; since start: 1,234,567 files submitted in 12,346 jobs, 1 queue overflow; no job yet"},
      {{.phase = Phase::Stopped, .totals = many},
       "scanning off; since start: 1,234,567 files submitted in 12,346 jobs, 1 queue overflow; no job yet"},
  };
  LogRecorder log;
  FollowActivity();
  // Applied first, so READY is already out and drained before the cases begin; each later message
  // is then a bare STATUS.
  board_.Applied();
  (void)Sent();
  for (const Case& c : cases) {
    activity_ = c.activity;
    // startBegan equal to the refresh time means no time has passed, so no progress line is logged
    // before the Report line that NextLine expects.
    activity_.startBegan = t0_;
    board_.Refresh(t0_);
    EXPECT_EQ(Sent(), std::vector<std::string>{"STATUS=" + c.line});
    // Report logs the current line with a "status: " prefix.
    board_.Report();
    EXPECT_EQ(log.NextLine(), "status: " + c.line);
  }
}

TEST_F(BoardTest, AReloadIsReadyOnceTheManagerHasActedOnWhatTheMonitorHandedOver) {
  struct Step {
    enum { Applied, Begun, Ended } kind;
    // taken is the count of configurations handed over by the time the check ended. READY goes out
    // once the number of Applied calls reaches it.
    uint64_t taken = 0;   // of Ended
    std::string message;  // the first field sent, or empty
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the third case Applied (1), Begun, then Applied (2) sends nothing while the reload is open,
  // and Ended(2) finds both applied, so it sends READY. In the last case nothing is reported until
  // the first Applied, because the daemon is not ready yet.
  const std::vector<Case> cases = {
      {"unchanged file", {{Step::Applied, 0, "READY=1"}, {Step::Begun, 0, "RELOADING=1"}, {Step::Ended, 1, "READY=1"}}},
      {"changed file, acted on after the check's end",
       {{Step::Applied, 0, "READY=1"}, {Step::Begun, 0, "RELOADING=1"}, {Step::Ended, 2, ""}, {Step::Applied, 0, "READY=1"}}},
      {"changed file, acted on before the check's end was told",
       {{Step::Applied, 0, "READY=1"}, {Step::Begun, 0, "RELOADING=1"}, {Step::Applied, 0, ""}, {Step::Ended, 2, "READY=1"}}},
      {"an earlier configuration still being acted on",
       {{Step::Applied, 0, "READY=1"}, {Step::Begun, 0, "RELOADING=1"}, {Step::Ended, 3, ""}, {Step::Applied, 0, ""},
        {Step::Applied, 0, "READY=1"}}},
      {"a second SIGHUP before the first has ended",
       {{Step::Applied, 0, "READY=1"}, {Step::Begun, 0, "RELOADING=1"}, {Step::Ended, 2, ""}, {Step::Begun, 0, ""},
        {Step::Applied, 0, ""}, {Step::Ended, 2, "READY=1"}}},
      {"during the start: part of it",
       {{Step::Begun, 0, ""}, {Step::Ended, 1, ""}, {Step::Applied, 0, "READY=1"}, {Step::Applied, 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    // A fresh board per case, so counts of Applied and reloads never carry over between cases.
    board.Follow([] { return scanner::ScannerActivity{}; });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      switch (step.kind) {
        case Step::Applied: board.Applied(); break;
        case Step::Begun: board.ReloadBegun(); break;
        case Step::Ended: board.ReloadEnded(step.taken); break;
      }
      const std::vector<std::string> sent = Sent();
      if (step.message.empty()) {
        EXPECT_EQ(sent, std::vector<std::string>{});
      } else {
        ASSERT_EQ(sent.size(), 1u);
        // Only the first field is compared; a STATUS field follows it after the line break.
        EXPECT_EQ(sent[0].substr(0, sent[0].find('\n')), step.message);
      }
    }
  }
}

TEST_F(BoardTest, AnUnfinishedReloadRenewsTheTimeOutWithEachStatus) {
  FollowActivity();
  board_.Applied();
  board_.ReloadBegun();
  activity_ = {.phase = Phase::Starting, .api = watcher::API::Inotify, .watched = 7, .startBegan = t0_};
  board_.Refresh(t0_);
  const std::vector<std::string> sent = Sent();
  // The three messages are READY from Applied, RELOADING with the monotonic time the reload began,
  // and the walk status, which carries the extension because the reload is unfinished.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[1].starts_with("RELOADING=1\nMONOTONIC_USEC=")) << sent[1];
  EXPECT_EQ(sent[2], "STATUS=walking: 7 directories watched" + kExtend);
}

TEST_F(BoardTest, StoppingIsToldOnceAndSilencesTheRest) {
  LogRecorder log;
  FollowActivity();
  board_.Applied();
  // The second Stopping sends nothing.
  board_.Stopping();
  board_.Stopping();
  activity_ = Running(watcher::API::Inotify, 5);
  board_.Refresh(t0_);
  board_.ReloadBegun();
  board_.Applied();
  const std::vector<std::string> sent = Sent();
  // Only READY and one STOPPING arrive: the refresh, the new reload and the Applied that follow
  // are all silent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "STOPPING=1\nSTATUS=stopping");
  // Report still logs after stopping.
  board_.Report();
  EXPECT_EQ(log.NextLine(), "status: stopping");
}

TEST_F(BoardTest, ALongStartLogsItsProgressEveryTenSecondsAndEachStartItsEnd) {
  LogRecorder log;
  FollowActivity();
  activity_ = {.phase = Phase::Starting, .api = watcher::API::Inotify, .watched = 300, .startBegan = t0_};
  // At 9 s nothing is logged; at 10 s the first progress line is logged; at 19 s nothing.
  board_.Refresh(t0_ + 9s);
  board_.Refresh(t0_ + 10s);
  board_.Refresh(t0_ + 19s);
  activity_.watched = 4000;
  board_.Refresh(t0_ + 35s);  // a late refresh logs once, not once per period missed
  board_.Refresh(t0_ + 39s);
  // 40 s logs although it is only 5 s after the 35 s line: progress is due at each multiple of ten
  // seconds since startBegan, not ten seconds after the last line.
  board_.Refresh(t0_ + 40s);
  activity_ = {.phase = Phase::Running, .api = watcher::API::Inotify, .watched = 4100, .startBegan = t0_,
               .starts = 1, .lastStartTook = 42300ms, .watchedAtStart = 4010};
  // The end line uses lastStartTook and watchedAtStart (4,010), not the current 4,100, and the
  // refresh at 44 s does not log it again.
  board_.Refresh(t0_ + 43s);
  board_.Refresh(t0_ + 44s);
  // A restart with another back-end: its own progress clock and end.
  const auto t1 = t0_ + 100s;
  activity_ = {.phase = Phase::Starting, .api = watcher::API::Fanotify, .startBegan = t1, .starts = 1};
  board_.Refresh(t1 + 10s);
  activity_ = {.phase = Phase::Running, .api = watcher::API::Fanotify, .watched = 2, .startBegan = t1, .starts = 2,
               .lastStartTook = 10400ms, .watchedAtStart = 2};
  // starts rising from 1 to 2 marks this start as ended, so its end is logged with its own
  // duration and the fanotify wording.
  board_.Refresh(t1 + 11s);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "walking: 300 directories watched after 10 s",
                             "walking: 4,000 directories watched after 35 s",
                             "walking: 4,000 directories watched after 40 s",
                             "first walk done: 4,010 directories watched in 42.3 s",
                             "marking mounts: 0 mounts watched after 10 s",
                             "mount marking done: 2 mounts watched in 10.4 s",
                         }));
}

TEST_F(BoardTest, ItsTaskRefreshesOnItsOwnAndReportsOnRequest) {
  LogRecorder log;
  // The task takes report requests from this channel and refreshes on its own: the status arrives
  // with no Refresh call from the test.
  common::Chan<int> reports(1);
  {
    // The scope destroys the task before the fixture's board, listener and directory are
    // destroyed.
    BoardTask task(board_, reports);
    ASSERT_EQ(reports.Send(SIGUSR1), common::ChanStatus::Ok);
    EXPECT_EQ(log.NextLine(), "status: starting");
    EXPECT_EQ(listener_->Receive(5s), "STATUS=starting" + kExtend);
  }
}

}  // namespace
}  // namespace status
