/*
 * Tests the notify job cleanup, the statistics it gathers and the file they are saved in. A job
 * whose modification time is at or before the cutoff is deleted. The cleanup counts the jobs it
 * deletes and the paths they held. Jobs are written in the writers' own form with exact times,
 * since the cutoff is compared to the second. The statistics are summed with Add and round-trip
 * through a small JSON file.
 */
#include "quarvel/clean.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing_support::TempDir;

// Whole seconds, so a modification time set on a file compares exactly.
const system_clock::time_point kCutoff =
    std::chrono::floor<std::chrono::seconds>(system_clock::now()) - std::chrono::minutes(10);

// Counts with no run noted, as the statistics file gives them.
CleanupStats Counts(uint32_t jobsDeleted, uint32_t filesNotScanned) {
  // StartTime and Duration keep their defaults, which is what ReadCleanupStats gives back, since
  // the file holds only the two counts.
  CleanupStats stats;
  stats.JobsDeleted = jobsDeleted;
  stats.FilesNotScanned = filesNotScanned;
  return stats;
}

void SetModified(const std::string& path, system_clock::time_point when) {
  // The time is split into whole seconds and nanoseconds, so 1.5 s after the epoch gives tv_sec 1
  // and tv_nsec 500000000. UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW sets a
  // link's own time rather than its target's.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             {.tv_sec = static_cast<time_t>(since.count() / 1000000000),
                              .tv_nsec = static_cast<long>(since.count() % 1000000000)}};
  // A failing ASSERT returns only from this helper; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A job file as the writers leave it, last modified at `when`.
void WriteJob(const TempDir& dir, const std::string& name, const std::vector<std::string>& paths,
              system_clock::time_point when) {
  // Writes the MarshalJSON text plus a newline, the same bytes createJob leaves.
  dir.Write(name, Job{paths}.MarshalJSON() + "\n", 0600);
  SetModified(dir.Sub(name), when);
}

void WriteFile(const TempDir& dir, const std::string& name, const std::string& content,
               system_clock::time_point when) {
  dir.Write(name, content, 0600);
  SetModified(dir.Sub(name), when);
}

// The cutoff is inclusive: a job modified exactly at it counts as old.
TEST(DeleteOldNotifyJobs, AJobAsOldAsTheCutoffGoesOneASecondYoungerStays) {
  TempDir dir;
  WriteJob(dir, "old.notify_job", {"/a", "/b", "/c"}, kCutoff);
  WriteJob(dir, "young.notify_job", {"/d"}, kCutoff + 1s);

  CleanupResult result = DeleteOldNotifyJobs(kCutoff, dir.Path());
  ASSERT_FALSE(result.error) << result.error->Message();
  EXPECT_EQ(result.stats.JobsDeleted, 1u);
  // FilesNotScanned adds up the paths of every deleted job, here the three held by old.
  EXPECT_EQ(result.stats.FilesNotScanned, 3u);
  EXPECT_EQ(TempDir::List(dir.Path()), std::vector<std::string>{"young.notify_job"});
}

TEST(DeleteOldNotifyJobs, NotesTheRunsStartAndLength) {
  TempDir dir;
  const system_clock::time_point before = system_clock::now();
  CleanupResult result = DeleteOldNotifyJobs(kCutoff, dir.Path());
  ASSERT_FALSE(result.error);
  ASSERT_TRUE(result.stats.StartTime);
  EXPECT_GE(*result.stats.StartTime, before);
  EXPECT_LE(*result.stats.StartTime, system_clock::now());
  // Even an empty directory records a start within the call and a non-negative duration.
  EXPECT_GE(result.stats.Duration, 0ns);
}

// Temporary jobs are judged by their time just like finished ones.
TEST(DeleteOldNotifyJobs, AStaleTemporaryJobIsDeletedOneBeingWrittenStays) {
  TempDir dir;
  WriteJob(dir, "stale.notify_job.tmp", {"/a", "/b"}, kCutoff - 1h);
  // A writer truncates its temporary file on opening: a job being written is new.
  WriteFile(dir, "written.notify_job.tmp", R"({"files":["L2E=")", system_clock::now());

  CleanupResult result = DeleteOldNotifyJobs(kCutoff, dir.Path());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.stats.JobsDeleted, 1u);
  // The stale temporary job's two paths are counted, so it was read before it was deleted.
  EXPECT_EQ(result.stats.FilesNotScanned, 2u);
  EXPECT_EQ(TempDir::List(dir.Path()), std::vector<std::string>{"written.notify_job.tmp"});
}

// Old entries that are not complete jobs stay and count nothing, and do not
// keep the run from the old jobs listed before and after them: 250 jobs take
// three batches of the listing.
TEST(DeleteOldNotifyJobs, EntriesThatAreNotJobsStayAndAllOldJobsGoWhateverTheBatch) {
  // None of the kept entries is a complete job, whatever its name or age.
  TempDir dir;
  std::vector<std::string> kept = {"empty.notify_job", "truncated.notify_job", "not-base64.notify_job",
                                   "not-json.notify_job", "subdir", "fifo", "link.notify_job"};
  WriteFile(dir, "empty.notify_job", "", kCutoff - 1h);
  WriteFile(dir, "truncated.notify_job", R"({"files":["L2E=","L2I)", kCutoff - 1h);
  WriteFile(dir, "not-base64.notify_job", R"({"files":["L2E=","%%%"]})", kCutoff - 1h);
  WriteFile(dir, "not-json.notify_job", "hello", kCutoff - 1h);
  ASSERT_EQ(::mkdir(dir.Sub("subdir").c_str(), 0700), 0);
  SetModified(dir.Sub("subdir"), kCutoff - 1h);
  // A named pipe nobody writes to would block a reader that waits.
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  // If the run opened it with a blocking read, this test would hang rather than fail.
  SetModified(dir.Sub("fifo"), kCutoff - 1h);
  // Symbolic links are not followed, even to a complete job.
  TempDir elsewhere;
  WriteJob(elsewhere, "target.notify_job", {"/t"}, kCutoff - 1h);
  ASSERT_EQ(::symlink(elsewhere.Sub("target.notify_job").c_str(), dir.Sub("link.notify_job").c_str()), 0);
  // The link's own time is set old, so only not following the link keeps the target in place.
  SetModified(dir.Sub("link.notify_job"), kCutoff - 1h);

  for (int k = 0; k < 250; ++k) {
    // Zero-padded names 000 to 249 each hold two paths, so 250 jobs carry 500 paths.
    WriteJob(dir, fmt::format("{:03}.notify_job", k), {"/x", fmt::format("/y{}", k)}, kCutoff - 1min);
  }

  CleanupResult result = DeleteOldNotifyJobs(kCutoff, dir.Path());
  ASSERT_FALSE(result.error) << result.error->Message();
  EXPECT_EQ(result.stats.JobsDeleted, 250u);
  EXPECT_EQ(result.stats.FilesNotScanned, 500u);
  // The listing is compared in sorted order, so kept is sorted to match.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(TempDir::List(dir.Path()), kept);
  EXPECT_EQ(TempDir::List(elsewhere.Path()), std::vector<std::string>{"target.notify_job"});
}

TEST(DeleteOldNotifyJobs, AFileTooBigForAJobIsNotRead) {
  TempDir dir;
  // A well-formed job of one path, just over the limit.
  const std::string path(kMaxJobFileSize, 'A');
  // With the JSON around the path the file exceeds kMaxJobFileSize, so it is neither read nor
  // deleted and counts nothing.
  WriteFile(dir, "huge.notify_job", R"({"files":[")" + path + R"("]})", kCutoff - 1h);

  CleanupResult result = DeleteOldNotifyJobs(kCutoff, dir.Path());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.stats.JobsDeleted, 0u);
  EXPECT_EQ(TempDir::List(dir.Path()), std::vector<std::string>{"huge.notify_job"});
}

TEST(DeleteOldNotifyJobs, ACutoffInTheFutureMakesEveryJobOld) {
  TempDir dir;
  WriteJob(dir, "now.notify_job", {"/a"}, system_clock::now());
  WriteJob(dir, "later.notify_job", {"/b"}, system_clock::now() + 1h);

  // A cutoff two hours ahead is later than both times, even the one set an hour in the future.
  CleanupResult result = DeleteOldNotifyJobs(system_clock::now() + 2h, dir.Path());
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.stats.JobsDeleted, 2u);
  EXPECT_TRUE(TempDir::List(dir.Path()).empty());
}

TEST(DeleteOldNotifyJobs, AMissingDirectoryGivesTheOpenErrorAndNoCounts) {
  TempDir dir;
  const std::string missing = dir.Sub("missing");
  CleanupResult result = DeleteOldNotifyJobs(kCutoff, missing);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(common::IsErrno(*result.error, ENOENT));
  EXPECT_EQ(result.error->Message(), "open " + missing + ": no such file or directory");
  // When the directory cannot be opened, every statistic stays at its default, the start time
  // included.
  EXPECT_EQ(result.stats, CleanupStats{});
}

TEST(CleanupStats, AddWrapsTheCountsAndTakesTheOthersRun) {
  const system_clock::time_point start = system_clock::now();
  CleanupStats total{std::numeric_limits<uint32_t>::max(), 10, std::nullopt, 0ns};
  // Counts add modulo 2^32: the maximum plus 2 wraps to 1, while 10 plus 5 gives 15. The start
  // time and duration are replaced by the other run's.
  total.Add(CleanupStats{2, 5, start, 7ms});
  EXPECT_EQ(total, (CleanupStats{1, 15, start, 7ms}));
  total.Add(CleanupStats{});
  // An empty other run clears the noted start and duration, while the counts stay.
  EXPECT_EQ(total, (CleanupStats{1, 15, std::nullopt, 0ns}));
}

TEST(CleanupStatsFile, WrittenInTheFixedFormTruncatedWithMode0600) {
  TempDir dir;
  const std::string path = dir.Sub("cleanup.stats");
  // The second write fully replaces the first, so the file is truncated. Neither start time nor
  // duration is written.
  ASSERT_TRUE(WriteCleanupStats(path, CleanupStats{4000000000u, 4000000001u, system_clock::now(), 1s}));
  ASSERT_TRUE(WriteCleanupStats(path, Counts(3, 41)));
  EXPECT_EQ(TempDir::Read(path), "{\"jobs_deleted\":3,\"files_not_scanned\":41}\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  common::Result<CleanupStats> read = ReadCleanupStats(path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, (Counts(3, 41)));
}

TEST(CleanupStatsFile, WriteErrorIsTheOpenError) {
  TempDir dir;
  const std::string path = dir.Sub("missing/cleanup.stats");
  common::Status written = WriteCleanupStats(path, Counts(1, 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "open " + path + ": no such file or directory");
}

TEST(CleanupStatsFile, ReadsWhatTheFileHolds) {
  const struct {
    std::string content;
    CleanupStats stats;
  } cases[] = {
      {R"({"jobs_deleted":5,"files_not_scanned":9})", Counts(5, 9)},
      {R"({"files_not_scanned":9})", Counts(0, 9)},
      {R"({"jobs_deleted":null,"other":"x"})", Counts(0, 0)},
      {R"({"jobs_deleted":4294967295,"files_not_scanned":0})", Counts(4294967295u, 0)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("cleanup.stats", c.content);
    common::Result<CleanupStats> read = ReadCleanupStats(dir.Sub("cleanup.stats"));
    ASSERT_TRUE(read) << c.content << ": " << read.error().Message();
    EXPECT_EQ(*read, c.stats) << c.content;
  }
}

TEST(CleanupStatsFile, AMissingOrBadFileIsAnError) {
  TempDir dir;
  common::Result<CleanupStats> missing = ReadCleanupStats(dir.Sub("cleanup.stats"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::IsErrno(missing.error(), ENOENT));

  // Each of these fails: empty or incomplete text, a non-object, a negative count, 4294967296 just
  // past 32 bits, a fraction and a quoted number.
  for (const std::string content :
       {"", "{", "[1,2]", R"({"jobs_deleted":-1})", R"({"jobs_deleted":4294967296})", R"({"jobs_deleted":1.5})",
        R"({"files_not_scanned":"3"})"}) {
    dir.Write("cleanup.stats", content);
    EXPECT_FALSE(ReadCleanupStats(dir.Sub("cleanup.stats"))) << content;
  }
}

}  // namespace
}  // namespace quarvel
