#include "scanner/realtime_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "kernmon/kernmon.h"
#include "scanner/watch_stamp.h"
#include "support/fake_watcher.h"
#include "watcher/inotify_watcher.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeWatcher;

constexpr uid_t kUser = 1000;

// Records jobs and notifications instead of writing them; while told to
// refuse, fails every job as a full job directory does.
class RecordingHandoff {
 public:
  Handoff Make() {
    return Handoff{[this](std::span<const std::string> paths) -> common::Status {
                     std::lock_guard lock(mutex_);
                     ++attempts_;
                     if (refusing_) return common::Fail(common::Error::FromErrno(ENOSPC, "write job"));
                     jobs_.emplace_back(paths.begin(), paths.end());
                     return {};
                   },
                   [this] {
                     {
                       std::lock_guard lock(mutex_);
                       attemptsPerFlush_.push_back(std::exchange(attempts_, 0));
                     }
                     (void)notified_.Send(common::Unit{});
                     return common::Status{};
                   }};
  }
  void Refuse(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
  }
  // Waits for the flushes until one has written a job.
  bool WaitJobs() {
    while (Jobs().empty()) {
      if (!WaitFlush()) return false;
    }
    return true;
  }
  // How many jobs each flush tried to write, in order.
  std::vector<int> AttemptsPerFlush() {
    std::lock_guard lock(mutex_);
    return attemptsPerFlush_;
  }
  // Waits for the next flush's notification.
  bool WaitFlush() {
    bool flushed = false;
    common::Timer timeout(10s);
    common::Select().Recv(notified_, [&](auto) { flushed = true; }).OnTimer(timeout, [] {}).Wait();
    return flushed;
  }
  std::vector<std::vector<std::string>> Jobs() {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> jobs_;
  bool refusing_ = false;
  int attempts_ = 0;
  std::vector<int> attemptsPerFlush_;
  common::Chan<common::Unit> notified_{64};
};

class RealtimeScannerTest : public ::testing::Test {
 protected:
  // A scanner whose every start takes the fake in `next`; files below the
  // temporary directory pass the prefilter unread.
  std::unique_ptr<RealtimeScanner> MakeScanner() {
    ChainBuilder chain = [this](watcher::API api, std::shared_ptr<const watcher::Config>, const std::string*) {
      WatcherChain c;
      c.Add(api, [this]() -> common::Result<std::unique_ptr<watcher::Watcher>> {
        return std::unique_ptr<watcher::Watcher>(std::move(next));
      });
      return common::Result<WatcherChain>(std::move(c));
    };
    auto scanner = std::make_unique<RealtimeScanner>(std::make_shared<Prefilter>(std::vector<std::string>{dir.Path()}),
                                                     ScannerConfig{}, chain, handoff.Make());
    scanner->SetPathsSampling({1, 1000});
    return scanner;
  }
  FakeWatcher* NextFake() {
    next = std::make_unique<FakeWatcher>();
    return next.get();
  }
  std::string UserFile(const std::string& name, uid_t owner = kUser) {
    dir.Write(name, "x");
    EXPECT_EQ(::chown(dir.Sub(name).c_str(), owner, owner), 0);
    return dir.Sub(name);
  }

  testing_support::TempDir dir;
  RecordingHandoff handoff;
  std::unique_ptr<FakeWatcher> next;
};

TEST_F(RealtimeScannerTest, RepeatedPathsCollapseAndJobsHoldAtMost100) {
  FakeWatcher* fake = NextFake();
  std::set<std::string> written;
  for (int i = 0; i < 250; ++i) written.insert(UserFile("f" + std::to_string(i)));
  for (int round = 0; round < 4; ++round) {
    for (const std::string& path : written) fake->ScriptEvent(path);
  }
  auto scanner = MakeScanner();
  ASSERT_EQ(scanner->Start(watcher::API::Inotify), watcher::API::Inotify);
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());
  std::vector<std::vector<std::string>> jobs = handoff.Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].size(), 100u);
  EXPECT_EQ(jobs[1].size(), 100u);
  EXPECT_EQ(jobs[2].size(), 50u);
  std::set<std::string> submitted;
  for (const auto& job : jobs) submitted.insert(job.begin(), job.end());
  EXPECT_EQ(submitted, written);
  scanner->Stop();
  ScannerStats stats = scanner->Stats();
  EXPECT_EQ(stats.JobsCreated, 3u);
  EXPECT_EQ(stats.FilesToScan, 250u);
  EXPECT_EQ(stats.FilesFiltered, 0u);
  EXPECT_EQ(stats.PathsToScanSample.size(), 250u);
}

// Paths gone by the flush leave no gaps: each piece is filled up from the
// paths after it, checked just as they are.
TEST_F(RealtimeScannerTest, JobsStayFullWhenCollectedPathsVanishBeforeTheFlush) {
  FakeWatcher* fake = NextFake();
  std::vector<std::string> kept;
  for (int i = 0; i < 250; ++i) {
    const std::string path = UserFile("f" + std::to_string(i));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    fake->ScriptEvent(watcher::FileEvent{path, watcher::MakeFileInfo(status), {}, {}});
    if (i % 5 == 0) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      kept.push_back(path);
    }
  }
  auto scanner = MakeScanner();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());
  std::vector<std::vector<std::string>> jobs = handoff.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].size(), 100u);
  EXPECT_EQ(jobs[1].size(), 100u);
  std::multiset<std::string> submitted;
  for (const auto& job : jobs) submitted.insert(job.begin(), job.end());
  EXPECT_EQ(submitted, std::multiset<std::string>(kept.begin(), kept.end()));
}

TEST_F(RealtimeScannerTest, FiltersRootOwnedAndMissing) {
  FakeWatcher* fake = NextFake();
  const std::string root = UserFile("root.php", 0);
  const std::string vanished = dir.Sub("vanished.php");
  const std::string user = UserFile("user.php");
  for (const std::string& path : {root, user, vanished}) fake->ScriptEvent(path);
  auto scanner = MakeScanner();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());
  EXPECT_EQ(handoff.Jobs(), (std::vector<std::vector<std::string>>{{user}}));
  scanner->Stop();
  EXPECT_EQ(scanner->Stats().FilesFiltered, 2u);
  EXPECT_EQ(scanner->Activity().totals.FilesFiltered, 2u) << "the report's reset leaves the total";
}

TEST_F(RealtimeScannerTest, VanishedBeforeTheFlushStillNotifies) {
  FakeWatcher* fake = NextFake();
  const std::string path = UserFile("gone.php");
  // The back-end brings the status, so the loop collects the path without
  // looking at the file; it is gone by the flush.
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  fake->ScriptEvent(watcher::FileEvent{path, watcher::MakeFileInfo(status), {}, {}});
  ::unlink(path.c_str());
  auto scanner = MakeScanner();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());
  EXPECT_TRUE(handoff.Jobs().empty());
  scanner->Stop();
  EXPECT_EQ(scanner->Stats().JobsCreated, 0u);
}

TEST_F(RealtimeScannerTest, SwappedForAnythingButAUsersRegularFileBeforeTheFlushIsDropped) {
  FakeWatcher* fake = NextFake();
  const std::string rootFile = UserFile("root.php", 0);
  const std::string neighboursFile = UserFile("neighbour.php", kUser + 1);
  const std::string kept = UserFile("kept.php");
  const std::vector<std::pair<std::string, std::function<int(const std::string&)>>> swaps = {
      {"link-to-root-file", [&](const std::string& at) { return ::symlink(rootFile.c_str(), at.c_str()); }},
      // The resident scanner would read the neighbour's file as root.
      {"link-to-a-neighbours-file",
       [&](const std::string& at) { return ::symlink(neighboursFile.c_str(), at.c_str()); }},
      {"fifo", [](const std::string& at) { return ::mkfifo(at.c_str(), 0644); }},
      {"directory", [](const std::string& at) { return ::mkdir(at.c_str(), 0755); }},
      {"link-loop", [](const std::string& at) { return ::symlink(at.c_str(), at.c_str()); }},
  };
  // The back-end brings each file's status, so the loop collects the paths
  // without looking; by the flush something else stands under each name.
  for (const auto& [name, make] : swaps) {
    const std::string path = UserFile(name);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    fake->ScriptEvent(watcher::FileEvent{path, watcher::MakeFileInfo(status), {}, {}});
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(make(path), 0) << name;
    ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0) << name;
  }
  fake->ScriptEvent(kept);
  auto scanner = MakeScanner();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());
  EXPECT_EQ(handoff.Jobs(), (std::vector<std::vector<std::string>>{{kept}}));
}

TEST_F(RealtimeScannerTest, QueueOverflowsCountedByIdentity) {
  FakeWatcher* fake = NextFake();
  fake->ScriptError(common::Wrap(kernmon::ErrEventOverflow, "inotify"));
  fake->ScriptError(common::Error::New("queue overflow"));  // same text, another error
  auto scanner = MakeScanner();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  scanner->Stop();
  EXPECT_EQ(scanner->Stats().QueueOverflows, 1u);
}

// A back-end that counts into its progress as it starts.
class CountingWatcher : public FakeWatcher {
 public:
  common::Status Start() override {
    Progress().CountUnwatched();
    Progress().CountUnwatched();
    Progress().CatchUpBegan();
    return FakeWatcher::Start();
  }
};

TEST_F(RealtimeScannerTest, TheBackEndsCountsGoIntoTheNextStatsOnce) {
  for (int start = 0; start < 2; ++start) {
    next = std::make_unique<CountingWatcher>();
    auto scanner = MakeScanner();
    ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
    scanner->Stop();
    const ScannerStats stats = scanner->Stats();
    EXPECT_EQ(stats.DirectoriesNotWatched, 2u);
    EXPECT_EQ(stats.CatchUps, 1u);
    EXPECT_EQ(scanner->Stats().DirectoriesNotWatched, 0u) << "counted once";
    EXPECT_TRUE(scanner->Activity().catchingUp);
  }
}

// The totals go on from one start to the next, whatever the reports took.
TEST_F(RealtimeScannerTest, TheBackEndsCountsAddUpInTheTotalsOverStarts) {
  auto scanner = MakeScanner();
  for (uint64_t start = 1; start <= 2; ++start) {
    next = std::make_unique<CountingWatcher>();
    ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
    scanner->Stop();
    (void)scanner->Stats();
    const ScannerTotals totals = scanner->Activity().totals;
    EXPECT_EQ(totals.DirectoriesNotWatched, 2 * start);
    EXPECT_EQ(totals.CatchUps, start);
  }
}

// A back-end whose first walk reports a file, which the scanner must take
// while the walk goes on, and which records from when it was told to report.
class FirstWalkWatcher : public FakeWatcher {
 public:
  explicit FirstWalkWatcher(std::string found = {}) : found_(std::move(found)) {}
  void ReportChangesSince(common::WallTime since) override { since_ = since; }
  common::Status Start() override {
    if (!found_.empty() && !SendEvent(watcher::FileEvent{found_, {}, {}, {}})) {
      return common::Fail(common::Error::New("closed"));
    }
    return FakeWatcher::Start();
  }
  std::optional<common::WallTime> Since() const { return since_; }

 private:
  std::string found_;
  std::optional<common::WallTime> since_;
};

TEST_F(RealtimeScannerTest, EventsAreTakenWhileTheBackEndStarts) {
  const std::string found = UserFile("found.php");
  next = std::make_unique<FirstWalkWatcher>(found);
  auto scanner = MakeScanner();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));  // returns only once the event was taken
  ASSERT_TRUE(handoff.WaitJobs());
  EXPECT_EQ(handoff.Jobs(), (std::vector<std::vector<std::string>>{{found}}));
}

// The back-end's marks, once the paths before them are in jobs, are kept as
// the watch stamp; the next start's first walk reports from there. Paths
// waiting for a job directory that refused them hold the stamp back.
TEST_F(RealtimeScannerTest, MarksHandedOnBecomeTheStampTheNextStartReportsFrom) {
  const std::string stamp = dir.Sub("state/seen-before");
  ASSERT_EQ(::mkdir(dir.Sub("state").c_str(), 0700), 0);
  const common::WallTime first = common::WallClock::now() - 60s;
  const common::WallTime second = first + 30s;
  auto made = std::make_unique<FirstWalkWatcher>();
  FirstWalkWatcher* fake = made.get();
  next = std::move(made);
  auto scanner = MakeScanner();
  scanner->SetWatchStamp(stamp, 24h);
  const common::WallTime started = common::WallClock::now();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  ASSERT_TRUE(fake->Since());
  EXPECT_GE(*fake->Since(), started) << "no stamp yet: since this start";

  ASSERT_TRUE(fake->SendEvent(watcher::FileEvent{UserFile("a.php"), {}, {}, {}}));
  ASSERT_TRUE(fake->SendEvent(watcher::FileEvent::SeenMark(first)));
  ASSERT_TRUE(handoff.WaitJobs());
  handoff.Refuse(true);
  ASSERT_TRUE(fake->SendEvent(watcher::FileEvent{UserFile("b.php"), {}, {}, {}}));
  ASSERT_TRUE(fake->SendEvent(watcher::FileEvent::SeenMark(second)));
  ASSERT_TRUE(handoff.WaitFlush());
  ASSERT_TRUE(handoff.WaitFlush());
  scanner->Stop();
  EXPECT_EQ(ReadWatchStamp(stamp), first) << "b.php waits for a job";

  handoff.Refuse(false);
  auto again = std::make_unique<FirstWalkWatcher>();
  FirstWalkWatcher* restarted = again.get();
  next = std::move(again);
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  EXPECT_EQ(restarted->Since(), first);
  ASSERT_TRUE(restarted->SendEvent(watcher::FileEvent::SeenMark(second)));
  scanner->Stop();  // the stop writes the backlog, then the stamp
  EXPECT_EQ(ReadWatchStamp(stamp), second);
}

// A back-end whose Start walks until the test lets it finish, having
// counted what it watches so far.
class WalkingWatcher : public FakeWatcher {
 public:
  common::Status Start() override {
    Progress().SetWatched(7);
    (void)walking.Send(common::Unit{});
    (void)finish.Recv();
    Progress().SetWatched(9);
    return FakeWatcher::Start();
  }
  common::Chan<common::Unit> walking;
  common::Chan<common::Unit> finish;
};

TEST_F(RealtimeScannerTest, ActivityFollowsTheStartAndTheTotalsOutliveEachStatsReport) {
  auto walker = std::make_unique<WalkingWatcher>();
  WalkingWatcher* fake = walker.get();
  const std::string first = UserFile("a.php");
  const std::string second = UserFile("b.php");
  fake->ScriptEvent(first);
  fake->ScriptEvent(second);
  fake->ScriptError(common::Wrap(kernmon::ErrEventOverflow, "fanotify"));
  next = std::move(walker);
  auto scanner = MakeScanner();
  EXPECT_EQ(scanner->Activity().phase, ScannerActivity::Phase::Stopped);

  std::jthread starting([&] { EXPECT_EQ(scanner->Start(watcher::API::Fanotify), watcher::API::Fanotify); });
  ASSERT_TRUE(fake->walking.Recv());
  ScannerActivity walking = scanner->Activity();
  EXPECT_EQ(walking.phase, ScannerActivity::Phase::Starting);
  EXPECT_EQ(walking.api, watcher::API::Fanotify);  // the back-end being started, not the one last in use
  EXPECT_EQ(walking.watched, 7u);
  EXPECT_EQ(walking.starts, 0u);
  fake->finish.Close();
  starting.join();

  fake->WaitScriptDelivered();
  auto submitted = [&] {
    size_t paths = 0;
    for (const auto& job : handoff.Jobs()) paths += job.size();
    return paths;
  };
  while (submitted() < 2) ASSERT_TRUE(handoff.WaitFlush());
  const ScannerStats report = scanner->Stats();
  EXPECT_EQ(report.FilesToScan, 2u);
  EXPECT_EQ(scanner->Stats().FilesToScan, 0u);
  ScannerActivity running = scanner->Activity();
  EXPECT_EQ(running.phase, ScannerActivity::Phase::Running);
  EXPECT_EQ(running.starts, 1u);
  EXPECT_EQ(running.watchedAtStart, 9u);
  EXPECT_EQ(running.totals.FilesSubmitted, 2u);
  EXPECT_EQ(running.totals.JobsWritten, handoff.Jobs().size());
  EXPECT_EQ(running.totals.QueueOverflows, 1u);
  ASSERT_TRUE(running.totals.LastJob);

  scanner->Stop();
  const ScannerActivity stopped = scanner->Activity();
  EXPECT_EQ(stopped.phase, ScannerActivity::Phase::Stopped);
  EXPECT_EQ(stopped.totals.JobsWritten, running.totals.JobsWritten);
  EXPECT_EQ(stopped.totals.LastJob, running.totals.LastJob);
}

TEST_F(RealtimeScannerTest, SamplingEveryNthPathUpToMaxThenReset) {
  FakeWatcher* fake = NextFake();
  for (int i = 0; i < 10; ++i) fake->ScriptEvent(UserFile("s" + std::to_string(i)));
  auto scanner = MakeScanner();
  scanner->SetPathsSampling({3, 2});
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());
  scanner->Stop();
  ScannerStats first = scanner->Stats();
  EXPECT_EQ(first.PathsToScanSample.size(), 2u);  // paths 3 and 6; 9 finds the sample full
  ScannerStats second = scanner->Stats();
  EXPECT_EQ(second.JobsCreated, 0u);
  EXPECT_TRUE(second.PathsToScanSample.empty());
}

TEST_F(RealtimeScannerTest, StartStopRestartAndAStopWritesWhatWasCollected) {
  FakeWatcher* fake = NextFake();
  const std::string path = UserFile("kept.php");
  fake->ScriptEvent(path);
  auto scanner = MakeScanner();
  scanner->Stop();  // not running: returns at once
  ASSERT_EQ(scanner->Start(watcher::API::Inotify), watcher::API::Inotify);
  EXPECT_EQ(scanner->Start(watcher::API::Fanotify), watcher::API::Inotify);  // running: unchanged
  fake->WaitScriptDelivered();
  scanner->Stop();  // before the first tick: the stop writes the path
  EXPECT_EQ(fake->CloseCalls(), 1);
  EXPECT_EQ(handoff.Jobs(), (std::vector<std::vector<std::string>>{{path}}));

  NextFake();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  scanner->Stop();
  EXPECT_EQ(handoff.Jobs(), (std::vector<std::vector<std::string>>{{path}})) << "written once";
}

TEST_F(RealtimeScannerTest, FailedStartFreesTheSlot) {
  NextFake()->FailStart(common::Error::New("no kernel support"));
  auto scanner = MakeScanner();
  common::Result<watcher::API> failed = scanner->Start(watcher::API::Inotify);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to start inotify watcher: no kernel support");
  NextFake();
  EXPECT_TRUE(scanner->Start(watcher::API::Inotify));
}

// A refused job stops the flush: its piece and the pieces after it wait,
// and the next flush that may write writes them all, 100 paths a job.
TEST_F(RealtimeScannerTest, RefusedJobKeepsItsPathsAndTheRestForTheNextFlush) {
  FakeWatcher* fake = NextFake();
  std::set<std::string> written;
  for (int i = 0; i < 250; ++i) {
    const std::string path = UserFile("f" + std::to_string(i));
    written.insert(path);
    fake->ScriptEvent(path);
  }
  handoff.Refuse(true);
  auto scanner = MakeScanner();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());
  handoff.Refuse(false);
  ASSERT_TRUE(handoff.WaitJobs());
  std::vector<std::vector<std::string>> jobs = handoff.Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[2].size(), 50u);
  std::set<std::string> submitted;
  for (const auto& job : jobs) submitted.insert(job.begin(), job.end());
  EXPECT_EQ(submitted, written);
  // One try in each refused flush, then the three jobs at once.
  std::vector<int> attempts = handoff.AttemptsPerFlush();
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_EQ(attempts.back(), 3);
  attempts.pop_back();
  EXPECT_EQ(attempts, std::vector<int>(attempts.size(), 1));
  scanner->Stop();
  ScannerStats stats = scanner->Stats();
  EXPECT_EQ(stats.JobsCreated, 3u);
  EXPECT_EQ(stats.FilesToScan, 250u);
  EXPECT_EQ(stats.PathsToScanSample.size(), 250u);  // sampled once, not at each retry
}

// Waiting paths go before those collected since; a path changed again while
// it waited is written once, and one gone meanwhile not at all.
TEST_F(RealtimeScannerTest, BacklogGoesFirstOnceWithoutVanishedPaths) {
  FakeWatcher* fake = NextFake();
  const std::string waiting = UserFile("waiting.php");
  const std::string changedAgain = UserFile("changed-again.php");
  const std::string vanished = UserFile("vanished.php");
  const std::string later = UserFile("later.php");
  for (const std::string& path : {waiting, changedAgain, vanished}) fake->ScriptEvent(path);
  handoff.Refuse(true);
  auto scanner = MakeScanner();
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());  // the first flush: all three refused
  ASSERT_EQ(::unlink(vanished.c_str()), 0);
  ASSERT_TRUE(fake->SendEvent(watcher::FileEvent{later, {}, {}, {}}));
  ASSERT_TRUE(fake->SendEvent(watcher::FileEvent{changedAgain, {}, {}, {}}));
  handoff.Refuse(false);
  ASSERT_TRUE(handoff.WaitJobs());
  std::vector<std::vector<std::string>> jobs = handoff.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].size(), 3u);
  EXPECT_EQ(std::set<std::string>(jobs[0].begin(), jobs[0].begin() + 2), (std::set<std::string>{waiting, changedAgain}));
  EXPECT_EQ(jobs[0][2], later);
}

// Past its limit the backlog drops its oldest paths and says how many.
TEST_F(RealtimeScannerTest, FullBacklogDropsTheOldestAndLogsHowMany) {
  testing_support::LogRecorder log;
  FakeWatcher* fake = NextFake();
  const std::string oldest = UserFile("oldest.php");
  const std::set<std::string> newer = {UserFile("b.php"), UserFile("c.php")};
  fake->ScriptEvent(oldest);
  handoff.Refuse(true);
  auto scanner = MakeScanner();
  scanner->SetJobBacklogLimit(2);
  ASSERT_TRUE(scanner->Start(watcher::API::Inotify));
  fake->WaitScriptDelivered();
  ASSERT_TRUE(handoff.WaitFlush());  // oldest waits alone
  for (const std::string& path : newer) ASSERT_TRUE(fake->SendEvent(watcher::FileEvent{path, {}, {}, {}}));
  const std::string dropped = "dropped 1 paths of unwritten notify jobs: at most 2 wait for the job directory";
  for (std::optional<std::string> line; (line = log.NextLine()) != dropped;) ASSERT_TRUE(line) << "no drop logged";
  handoff.Refuse(false);
  ASSERT_TRUE(handoff.WaitJobs());
  std::vector<std::vector<std::string>> jobs = handoff.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::set<std::string>(jobs[0].begin(), jobs[0].end()), newer);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), dropped), 1);
}

}  // namespace
}  // namespace scanner
