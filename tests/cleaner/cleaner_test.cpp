/*
 * Tests the cleaner that deletes old notify jobs, along two paths. The first is the daemon path:
 * buildJobsCleaner takes over and deletes the statistics file, Run deletes old jobs each period
 * until its stop channel closes, and Stats hands out and resets the counts while Totals keeps
 * them. The second is the one-shot doCleanup path. It takes the cleanup lock, deletes old jobs,
 * adds its counts to the statistics file and returns 0, or 1 after logging a failure. The fixture
 * keeps a job directory and a daemon directory under one temporary directory. Jobs are written
 * with their modification time set an hour back. Cleaner runs on a thread and is awaited through
 * inotify rather than sleeps.
 */
#include "cleaner/cleaner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "quarvel/job.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "utils/flock.h"

namespace cleaner {
namespace {

using namespace std::chrono_literals;
using quarvel::CleanupStats;
using std::chrono::system_clock;
using testing_support::LogRecorder;
using testing_support::TempDir;

// Builds statistics with only the two counters set; every other field keeps its default.
CleanupStats Counts(uint32_t jobsDeleted, uint32_t filesNotScanned) {
  CleanupStats stats;
  stats.JobsDeleted = jobsDeleted;
  stats.FilesNotScanned = filesNotScanned;
  return stats;
}

// The daemon's directory and the job directory, both in a temporary directory.
class CleanerTest : public ::testing::Test {
 protected:
  // Both directories must not exist yet: mkdir fails otherwise and the assertion stops the test.
  void SetUp() override {
    ASSERT_EQ(::mkdir(paths_.jobDir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(daemonDir_.c_str(), 0700), 0);
  }

  // A job listing `count` paths, modified an hour ago.
  void WriteOldJob(const std::string& name, int count) {
    // A job with count paths adds count to FilesNotScanned when deleted. For example, jobs of 1
    // and 2 paths give 3.
    std::vector<std::string> files;
    for (int k = 0; k < count; ++k) files.push_back(fmt::format("/home/u/{}.php", k));
    const std::string path = paths_.jobDir + "/" + name;
    tmp_.Write("jobs/" + name, quarvel::Job{files}.MarshalJSON() + "\n", 0600);
    // The access and modification times both go an hour back, so a ten-minute age limit makes the
    // job old.
    const auto hourAgo = system_clock::to_time_t(system_clock::now() - 1h);
    const timespec times[2] = {{.tv_sec = hourAgo, .tv_nsec = 0}, {.tv_sec = hourAgo, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::vector<std::string> Jobs() const { return TempDir::List(paths_.jobDir); }

  // Period 60s with the given age limit and no read error.
  static SettingsReader Settings(std::chrono::nanoseconds ageCutoff) {
    return [=] { return SettingsRead{CleanerSettings{60s, ageCutoff}, std::nullopt}; };
  }
  // Settings together with an error, as a configuration read that failed but still yielded
  // settings.
  static SettingsReader FailedSettings(std::chrono::nanoseconds ageCutoff, common::Error error) {
    return [=] { return SettingsRead{CleanerSettings{60s, ageCutoff}, error}; };
  }

  // tmp_ must be declared first: members are initialised in declaration order, and daemonDir_ and
  // paths_ are built from it.
  TempDir tmp_;
  std::string daemonDir_ = tmp_.Sub("var-lib");
  // The job directory, statistics file and lock file, in that order.
  Paths paths_{tmp_.Sub("jobs"), daemonDir_ + "/cleanup.stats", daemonDir_ + "/cleanup.lock"};
};

// Runs a cleaner's task until Stop, which closes its stop channel and waits
// (at most ten seconds) for the task to end.
class RunningCleaner {
 public:
  // CloseOnExit closes ended_ once Run returns, which is what Stop's select receives. thread_ is
  // the last member, so the channels exist before the thread starts, and the jthread joins before
  // they are destroyed.
  explicit RunningCleaner(JobsCleaner& cleaner)
      : thread_([this, &cleaner] {
          common::CloseOnExit closeEnded(ended_);
          cleaner.Run(stop_);
        }) {}
  // Ensures the thread has been told to stop before the jthread member joins it.
  ~RunningCleaner() { (void)Stop(); }

  bool Stop() {
    stop_.Close();
    bool ended = false;
    common::Timer timeout(10s);
    // Returns true if ended_ closed before the ten-second timer fired, false on a timeout.
    common::Select().Recv(ended_, [&](auto) { ended = true; }).OnTimer(timeout, [] {}).Wait();
    return ended;
  }

 private:
  common::Chan<common::Unit> stop_;
  common::Chan<common::Unit> ended_;
  std::jthread thread_;
};

// Reports the deletion of files in a directory, to wait for a run of the task.
class DeletionWatch {
 public:
  // Non-blocking, so an empty queue never blocks. It must be made before the cleaner starts so
  // that no deletion is missed.
  explicit DeletionWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(fd_.Get(), dir.c_str(), IN_DELETE), 0);
  }
  // Whether a file was deleted within ten seconds.
  bool Wait() {
    pollfd ready{fd_.Get(), POLLIN, 0};
    // poll returns 1 when an event is queued and 0 when the 10000 ms run out.
    return ::poll(&ready, 1, 10000) == 1;
  }

 private:
  common::Fd fd_;
};

// The file's counts (5 jobs, 12 files) come back once from Stats and stay in Totals.
TEST_F(CleanerTest, BuildTakesOverAndDeletesTheStatisticsFile) {
  ASSERT_TRUE(quarvel::WriteCleanupStats(paths_.statsFile, Counts(5, 12)));
  JobsCleaner cleaner = buildJobsCleaner(CleanerSettings{}, paths_);
  EXPECT_TRUE(TempDir::List(daemonDir_).empty());
  EXPECT_EQ(cleaner.Stats(), Counts(5, 12));
  EXPECT_EQ(cleaner.Stats(), CleanupStats{});  // taken: nothing left for the next report
  EXPECT_EQ(cleaner.Totals(), (CleanupTotals{5, 12}));
}

// Both a missing file and one that is not JSON give zero counts, and the bad file is also removed.
TEST_F(CleanerTest, BuildWithAMissingOrBadFileStartsFromZero) {
  EXPECT_EQ(buildJobsCleaner(CleanerSettings{}, paths_).Stats(), CleanupStats{});
  tmp_.Write("var-lib/cleanup.stats", "{not json");
  EXPECT_EQ(buildJobsCleaner(CleanerSettings{}, paths_).Stats(), CleanupStats{});
  EXPECT_TRUE(TempDir::List(daemonDir_).empty());
}

// Run adds to the taken counts: 5+1 jobs and 7+2 files give 6 and 9.
TEST_F(CleanerTest, RunDeletesOldJobsEveryPeriodAndAddsToTheTakenCounts) {
  ASSERT_TRUE(quarvel::WriteCleanupStats(paths_.statsFile, Counts(5, 7)));
  JobsCleaner cleaner = buildJobsCleaner(CleanerSettings{10ms, 10min}, paths_);
  WriteOldJob("a.notify_job", 2);
  // Watching starts before the cleaner runs, so the first deletion cannot be missed.
  DeletionWatch deletion(paths_.jobDir);
  {
    RunningCleaner running(cleaner);
    ASSERT_TRUE(deletion.Wait());
    ASSERT_TRUE(running.Stop());
  }
  EXPECT_TRUE(Jobs().empty());
  const CleanupStats stats = cleaner.Stats();
  EXPECT_EQ(stats.JobsDeleted, 6u);
  EXPECT_EQ(stats.FilesNotScanned, 9u);
  EXPECT_TRUE(stats.StartTime);
  EXPECT_EQ(cleaner.Totals(), (CleanupTotals{6, 9})) << "the report's reset leaves the totals";
}

// With a one-hour period, Stop comes before any run, so the job stays and nothing is counted.
TEST_F(CleanerTest, RunStopsAtOnceWhenStopIsClosed) {
  JobsCleaner cleaner = buildJobsCleaner(CleanerSettings{1h, 10min}, paths_);
  WriteOldJob("a.notify_job", 1);
  RunningCleaner running(cleaner);
  EXPECT_TRUE(running.Stop());
  // The first run would come an hour after the start.
  EXPECT_EQ(Jobs(), std::vector<std::string>{"a.notify_job"});
  EXPECT_EQ(cleaner.Stats(), CleanupStats{});
}

TEST_F(CleanerTest, AFailedRunIsLoggedAndCountsNothing) {
  LogRecorder log;
  const std::string missing = tmp_.Sub("missing");
  // Built directly over a job directory that does not exist, so each run fails, is logged and
  // leaves the counts at 1 and 1.
  JobsCleaner cleaner(CleanerSettings{10ms, 10min}, Counts(1, 1), missing);
  RunningCleaner running(cleaner);
  EXPECT_EQ(log.NextLine(), "failed to delete old notify jobs: open " + missing + ": no such file or directory");
  ASSERT_TRUE(running.Stop());
  EXPECT_EQ(cleaner.Stats(), Counts(1, 1));
}

TEST_F(CleanerTest, CleanupRunsAccumulateUntilTheDaemonTakesThemOver) {
  LogRecorder log;
  WriteOldJob("a.notify_job", 1);
  WriteOldJob("b.notify_job", 2);
  // Jobs of 1 and 2 paths give 2 jobs and 3 files in a newly written file.
  EXPECT_EQ(doCleanup(Settings(10min), paths_), 0);
  EXPECT_EQ(TempDir::Read(paths_.statsFile), "{\"jobs_deleted\":2,\"files_not_scanned\":3}\n");

  WriteOldJob("c.notify_job", 1);
  WriteOldJob("d.notify_job", 1);
  WriteOldJob("e.notify_job", 1);
  // Three one-path jobs add 3 and 3 to the stored 2 and 3.
  EXPECT_EQ(doCleanup(Settings(10min), paths_), 0);
  EXPECT_EQ(TempDir::Read(paths_.statsFile), "{\"jobs_deleted\":5,\"files_not_scanned\":6}\n");
  EXPECT_TRUE(Jobs().empty());
  // The lock file goes with the lock.
  EXPECT_EQ(TempDir::List(daemonDir_), std::vector<std::string>{"cleanup.stats"});
  EXPECT_TRUE(log.Lines().empty());

  // The daemon's build takes over the accumulated counts and deletes the file.
  JobsCleaner cleaner = buildJobsCleaner(CleanerSettings{}, paths_);
  EXPECT_EQ(cleaner.Stats(), Counts(5, 6));
  EXPECT_TRUE(TempDir::List(daemonDir_).empty());
}

TEST_F(CleanerTest, CleanupWhileTheDaemonHoldsTheLockDeletesNothing) {
  LogRecorder log;
  // The test holds the lock as the daemon would, so doCleanup cannot take it.
  utils::Flock daemonLock = utils::NewFlock(paths_.lockFile);
  ASSERT_TRUE(daemonLock.Lock());
  ASSERT_TRUE(quarvel::WriteCleanupStats(paths_.statsFile, Counts(1, 1)));
  WriteOldJob("a.notify_job", 1);

  // Fails with status 1, deletes no job and leaves the statistics file as it was.
  EXPECT_EQ(doCleanup(Settings(10min), paths_), 1);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"failed to acquire cleanup lock: file " + paths_.lockFile + " is already locked"});
  EXPECT_EQ(Jobs(), std::vector<std::string>{"a.notify_job"});
  EXPECT_EQ(TempDir::Read(paths_.statsFile), "{\"jobs_deleted\":1,\"files_not_scanned\":1}\n");
  // The daemon's lock is untouched: its file is still there and still held.
  EXPECT_EQ(TempDir::List(daemonDir_), (std::vector<std::string>{"cleanup.lock", "cleanup.stats"}));
  // A second flock on the same file still fails, so doCleanup did not release or delete the held
  // lock.
  utils::Flock other = utils::NewFlock(paths_.lockFile);
  EXPECT_FALSE(other.TryLock());
}

TEST_F(CleanerTest, CleanupGoesOnWithTheSettingsOfAFailedConfigurationRead) {
  LogRecorder log;
  WriteOldJob("a.notify_job", 1);
  // A negative age limit makes every job old, even one modified in the future.
  tmp_.Write("jobs/b.notify_job", quarvel::Job{{"/b"}}.MarshalJSON() + "\n");
  EXPECT_EQ(doCleanup(FailedSettings(-1h, common::Errorf("yaml: line 2: bad")), paths_), 0);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"failed to read realtime-av config: yaml: line 2: bad"});
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(TempDir::Read(paths_.statsFile), "{\"jobs_deleted\":2,\"files_not_scanned\":2}\n");
}

TEST_F(CleanerTest, AnAgeLimitBeyondTheClockMakesEveryJobOld) {
  WriteOldJob("a.notify_job", 1);
  // The most negative limit would overflow if subtracted from the current time; every job must
  // still count as old.
  EXPECT_EQ(doCleanup(Settings(std::chrono::nanoseconds::min()), paths_), 0);
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(CleanerTest, AFailedRunLeavesTheStatisticsFileAlone) {
  LogRecorder log;
  ASSERT_TRUE(quarvel::WriteCleanupStats(paths_.statsFile, Counts(1, 1)));
  Paths paths = paths_;
  paths.jobDir = tmp_.Sub("missing");
  // A job directory that cannot be opened gives status 1 and leaves the existing counts untouched.
  EXPECT_EQ(doCleanup(Settings(10min), paths), 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"failed to run old notify jobs cleanup: open " + paths.jobDir +
                                                  ": no such file or directory"});
  EXPECT_EQ(TempDir::Read(paths_.statsFile), "{\"jobs_deleted\":1,\"files_not_scanned\":1}\n");
  EXPECT_EQ(TempDir::List(daemonDir_), std::vector<std::string>{"cleanup.stats"});  // lock released and deleted
}

TEST_F(CleanerTest, AnUnwritableStatisticsFileFailsTheRun) {
  LogRecorder log;
  ASSERT_EQ(::mkdir(paths_.statsFile.c_str(), 0700), 0);  // a directory cannot be opened for writing
  WriteOldJob("a.notify_job", 1);
  // The job is already deleted when writing the counts fails, yet the run still returns 1.
  EXPECT_EQ(doCleanup(Settings(10min), paths_), 1);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"failed to write cleanup stats: open " + paths_.statsFile + ": is a directory"});
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(TempDir::List(daemonDir_), std::vector<std::string>{"cleanup.stats"});  // lock released and deleted
}

}  // namespace
}  // namespace cleaner
