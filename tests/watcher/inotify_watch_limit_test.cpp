/*
 * Tests how an inotify add that runs out of watches raises the limit file and retries, and how the
 * limit and its ceiling are read and named. WatchLimitTest writes limit files into a temporary
 * directory. It hands inotifyWatcherAddSafe an add closure that fails with ENOSPC a set number of
 * times and counts its calls. A raise multiplies the limit by one and a half, capped at the
 * ceiling, and never lowers a higher limit. Three failed adds give ErrWatchesExhausted and a
 * failed raise gives a MaxUserWatchesError. Of other add errors, ENOENT, EACCES and EPERM count as
 * success, and the rest name the directory.
 */
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_lines.h"
#include "support/temp_dir.h"
#include "watcher/inotify_watcher.h"

namespace watcher {
namespace {

class WatchLimitTest : public ::testing::Test {
 protected:
  // Rewrites the same file on each call, so a later case replaces an earlier case's content.
  std::string limitFile(const std::string& content) {
    dir_.Write("max_user_watches", content);
    return dir_.Sub("max_user_watches");
  }
  // An add that runs out of watches the first `exhausted` times, then gives `then`.
  std::function<common::Status()> add(int exhausted, std::optional<common::Error> then = std::nullopt) {
    // calls_ is a member reached through this and shared by every closure, so tests reset it
    // between runs. Call n fails with ENOSPC while n is at most exhausted.
    return [this, exhausted, then]() -> common::Status {
      if (++calls_ <= exhausted) return common::Fail(common::Error::FromErrno(ENOSPC));
      if (then) return common::Fail(*then);
      return {};
    };
  }
  testing_support::TempDir dir_;
  int calls_ = 0;
};

TEST_F(WatchLimitTest, RaiseIsOneAndAHalfTimesWithoutANewline) {
  // The leading space and newline are read past. 8192 × 1.5 = 12288 is written back without a
  // newline, and a second raise gives 12288 × 1.5 = 18432.
  const std::string path = limitFile(" 8192\n");
  ASSERT_TRUE(increaseMaxUserWatches(path, 1000000));
  EXPECT_EQ(testing_support::TempDir::Read(path), "12288");
  ASSERT_TRUE(increaseMaxUserWatches(path, 1000000));
  EXPECT_EQ(testing_support::TempDir::Read(path), "18432");
}

TEST_F(WatchLimitTest, OutOfWatchesRaisesTheLimitAndRetries) {
  const std::string path = limitFile("8192");
  LogLines log(logging::Level::Info);
  // The first add fails, the limit is raised once, and the second add succeeds; the raise is
  // logged at Info.
  EXPECT_TRUE(inotifyWatcherAddSafe(add(1), "/home/a", path));
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(testing_support::TempDir::Read(path), "12288");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"inotify: raised the watch limit " + path + " from 8192 to 12288"});
}

TEST_F(WatchLimitTest, ThreeExhaustedAttemptsAreOutOfWatches) {
  const std::string path = limitFile("8192");
  // Each of three adds fails and is followed by a raise, 8192 → 12288 → 18432 → 27648; no fourth
  // add is tried.
  auto added = inotifyWatcherAddSafe(add(10), "/home/a", path);
  ASSERT_FALSE(added);
  EXPECT_TRUE(common::Is(added.error(), ErrWatchesExhausted));
  EXPECT_EQ(added.error().Message(), "out of inotify watches after raising the limit three times");
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(testing_support::TempDir::Read(path), "27648");
}

TEST_F(WatchLimitTest, RaisesStopAtTheCeiling) {
  struct Case {
    const char* what;
    std::string limit;
    int64_t ceiling;
    std::string after;  // the file after one raise
    bool raised;
  };
  // 80000 × 1.5 = 120000 is cut to the ceiling of 100000. A limit at or above the ceiling is left
  // as it is, and the raise fails with ErrWatchCeiling.
  const Case cases[] = {
      {"below it", "8192", 100000, "12288", true},
      {"half way past it", "80000", 100000, "100000", true},
      {"at it", "100000", 100000, "100000", false},
      // An operator's higher limit is never lowered.
      {"set above it", "250000", 100000, "250000", false},
  };
  for (const Case& c : cases) {
    const std::string path = limitFile(c.limit);
    common::Result<WatchLimitRaise> raised = increaseMaxUserWatches(path, c.ceiling);
    EXPECT_EQ(raised.has_value(), c.raised) << c.what;
    EXPECT_EQ(testing_support::TempDir::Read(path), c.after) << c.what;
    if (raised) {
      EXPECT_EQ(std::to_string(raised->from), c.limit) << c.what;
      EXPECT_EQ(std::to_string(raised->to), c.after) << c.what;
    } else {
      EXPECT_TRUE(common::Is(raised.error(), ErrWatchCeiling)) << c.what;
      EXPECT_EQ(raised.error().Message(), "the inotify watch limit " + c.limit + " is at the daemon's ceiling of 100000 "
                                          "(a tenth of the machine's memory at 1 KiB a watch)")
          << c.what;
    }
  }
  // Out of watches at the ceiling: the directory waits, with the reason.
  calls_ = 0;
  // With the limit already at the given ceiling, the first ENOSPC ends the attempt with no retry.
  // The error is not a MaxUserWatchesError, because no raise failed.
  auto added = inotifyWatcherAddSafe(add(10), "/home/a", limitFile("100000"), 100000);
  ASSERT_FALSE(added);
  EXPECT_TRUE(common::Is(added.error(), ErrWatchesExhausted));
  EXPECT_EQ(common::As<MaxUserWatchesError>(added.error()), nullptr);
  EXPECT_EQ(added.error().Message(),
            "out of inotify watches: the inotify watch limit 100000 is at the daemon's ceiling of 100000 (a tenth of "
            "the machine's memory at 1 KiB a watch)");
  EXPECT_EQ(calls_, 1);
}

TEST(MaxUserWatchesCeiling, IsATenthOfMemoryAtOneKibibyteAWatchAndNeverBelowTheOldDefault) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // The ceiling is a tenth of memory counted in KiB. 24 GiB is 25165824 KiB, whose tenth truncates
  // to 2516582, and 2 GiB gives 209715. 64 MiB gives 6553, below the floor of 8192, and so does 0.
  EXPECT_EQ(MaxUserWatchesCeiling(24 * kGiB), 2516582);
  EXPECT_EQ(MaxUserWatchesCeiling(2 * kGiB), 209715);
  EXPECT_EQ(MaxUserWatchesCeiling(64 * 1024 * 1024), 8192);
  EXPECT_EQ(MaxUserWatchesCeiling(0), 8192);
}

// Which limit bound: the daemon's ceiling, a user namespace's lower one, or the host's.
TEST_F(WatchLimitTest, TheLimitThatBoundIsNamed) {
  const std::string host = limitFile("8192");
  dir_.Write("max_inotify_watches", "16");
  const std::string lower = dir_.Sub("max_inotify_watches");
  dir_.Write("same", "8192");
  const std::string same = dir_.Sub("same");
  const common::Error refused = common::Error::Of(MaxUserWatchesError{common::Error::FromErrno(EACCES)});
  // 16 is below the host's 8192, so a refused raise is put down to the namespace limit. With both
  // files at 8192 the host's limit is named, and a ceiling error names the ceiling whatever the
  // files say.
  EXPECT_EQ(BindingWatchLimit(refused, 100000, host, lower), "the user namespace's limit user.max_inotify_watches (16)");
  EXPECT_EQ(BindingWatchLimit(refused, 100000, host, same), "the host's limit fs.inotify.max_user_watches (8192)");
  EXPECT_EQ(BindingWatchLimit(common::Wrap(ErrWatchCeiling, "raise"), 100000, host, same),
            "the daemon's ceiling of 100000 watches (a tenth of the machine's memory at 1 KiB a watch)");
  // What the daemon can have: its ceiling where it may raise the host's, a namespace's lower limit.
  EXPECT_EQ(AvailableWatches(100000, host, same), 100000);
  EXPECT_EQ(AvailableWatches(100000, host, lower), 16);
  EXPECT_EQ(AvailableWatches(4000, host, dir_.Sub("missing")), 4000);
}

TEST_F(WatchLimitTest, FailedRaiseIsAMaxUserWatchesError) {
  struct Case {
    const char* what;
    std::string path;
    std::string text;
  };
  // A path under a missing directory cannot be opened, and many is not a number. Either way the
  // raise fails before any retry, so the add runs once.
  const Case cases[] = {
      {"unwritable", dir_.Sub("missing/max_user_watches"),
       "increaseMaxUserWatches() failed: open " + dir_.Sub("missing/max_user_watches") +
           ": no such file or directory"},
      {"unparsable", limitFile("many\n"), R"(increaseMaxUserWatches() failed: parsing "many": invalid syntax)"},
  };
  for (const Case& c : cases) {
    calls_ = 0;
    auto added = inotifyWatcherAddSafe(add(1), "/home/a", c.path);
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error().Message(), c.text) << c.what;
    // The typed error is found through an extra wrap, and Unwrap gives the inner error without the
    // increaseMaxUserWatches prefix.
    const auto* limitError = common::As<MaxUserWatchesError>(common::Wrap(added.error(), "start"));
    ASSERT_NE(limitError, nullptr) << c.what;
    EXPECT_EQ(limitError->Unwrap().Message(), c.text.substr(std::string("increaseMaxUserWatches() failed: ").size()));
    EXPECT_EQ(calls_, 1) << c.what;
  }
  // The system error of a refused raise is seen through the typed error.
  calls_ = 0;
  auto refused = inotifyWatcherAddSafe(add(1), "/home/a", dir_.Sub("missing/max_user_watches"));
  ASSERT_FALSE(refused);
  // The ENOENT from the open stays reachable through two levels of wrapping.
  EXPECT_TRUE(common::IsErrno(common::Wrap(refused.error(), "failed to start inotify watcher"), ENOENT));
}

TEST_F(WatchLimitTest, MissingDirectoryAndPermissionAreSuccess) {
  for (int errnum : {ENOENT, EACCES, EPERM}) {
    calls_ = 0;
    // A missing directory or refused permission counts as success, with no retry.
    EXPECT_TRUE(inotifyWatcherAddSafe(add(0, common::Error::FromErrno(errnum)), "/home/a", limitFile("8192")));
    EXPECT_EQ(calls_, 1);
  }
}

TEST_F(WatchLimitTest, OtherFailuresNameTheDirectory) {
  const std::string path = limitFile("8192");
  // EINVAL is wrapped with the directory's name and keeps its errno.
  auto added = inotifyWatcherAddSafe(add(0, common::Error::FromErrno(EINVAL)), "/home/a", path);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "InotifyWatcher.Add(/home/a) failed: invalid argument");
  EXPECT_TRUE(common::IsErrno(added.error(), EINVAL));
  // Only the bare system error means the kernel ran out of watches.
  auto wrapped = inotifyWatcherAddSafe(add(0, common::Wrap(common::Error::FromErrno(ENOSPC), "disk")), "/home/a", path);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Message(), "InotifyWatcher.Add(/home/a) failed: disk: no space left on device");
  // The limit file still reads 8192, since no raise was tried.
  EXPECT_EQ(testing_support::TempDir::Read(path), "8192");
}

}  // namespace
}  // namespace watcher
