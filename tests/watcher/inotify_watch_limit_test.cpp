#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "watcher/inotify_watcher.h"

namespace watcher {
namespace {

class WatchLimitTest : public ::testing::Test {
 protected:
  std::string limitFile(const std::string& content) {
    dir_.Write("max_user_watches", content);
    return dir_.Sub("max_user_watches");
  }
  // An add that runs out of watches the first `exhausted` times, then gives `then`.
  std::function<common::Status()> add(int exhausted, std::optional<common::Error> then = std::nullopt) {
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
  const std::string path = limitFile(" 8192\n");
  ASSERT_TRUE(increaseMaxUserWatches(path));
  EXPECT_EQ(testing_support::TempDir::Read(path), "12288");
  ASSERT_TRUE(increaseMaxUserWatches(path));
  EXPECT_EQ(testing_support::TempDir::Read(path), "18432");
}

TEST_F(WatchLimitTest, OutOfWatchesRaisesTheLimitAndRetries) {
  const std::string path = limitFile("8192");
  EXPECT_TRUE(inotifyWatcherAddSafe(add(1), "/home/a", path));
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(testing_support::TempDir::Read(path), "12288");
}

TEST_F(WatchLimitTest, ThreeExhaustedAttemptsLeaveTheDirectoryUnwatched) {
  const std::string path = limitFile("8192");
  EXPECT_TRUE(inotifyWatcherAddSafe(add(10), "/home/a", path));
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(testing_support::TempDir::Read(path), "27648");
}

TEST_F(WatchLimitTest, FailedRaiseIsAMaxUserWatchesError) {
  struct Case {
    const char* what;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"unwritable", dir_.Sub("missing/max_user_watches"),
       "increaseMaxUserWatches() failed: open " + dir_.Sub("missing/max_user_watches") +
           ": no such file or directory"},
      {"unparsable", limitFile("many\n"), R"(increaseMaxUserWatches() failed: strconv.Atoi: parsing "many": invalid syntax)"},
  };
  for (const Case& c : cases) {
    calls_ = 0;
    auto added = inotifyWatcherAddSafe(add(1), "/home/a", c.path);
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error().Message(), c.text) << c.what;
    const auto* limitError = common::As<MaxUserWatchesError>(common::Wrap(added.error(), "start"));
    ASSERT_NE(limitError, nullptr) << c.what;
    EXPECT_EQ(limitError->Unwrap().Message(), c.text.substr(std::string("increaseMaxUserWatches() failed: ").size()));
    EXPECT_EQ(calls_, 1) << c.what;
  }
  // The system error of a refused raise is seen through the typed error.
  calls_ = 0;
  auto refused = inotifyWatcherAddSafe(add(1), "/home/a", dir_.Sub("missing/max_user_watches"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(common::IsErrno(common::Wrap(refused.error(), "failed to start inotify watcher"), ENOENT));
}

TEST_F(WatchLimitTest, MissingDirectoryAndPermissionAreSuccess) {
  for (int errnum : {ENOENT, EACCES, EPERM}) {
    calls_ = 0;
    EXPECT_TRUE(inotifyWatcherAddSafe(add(0, common::Error::FromErrno(errnum)), "/home/a", limitFile("8192")));
    EXPECT_EQ(calls_, 1);
  }
}

TEST_F(WatchLimitTest, OtherFailuresNameTheDirectory) {
  const std::string path = limitFile("8192");
  auto added = inotifyWatcherAddSafe(add(0, common::Error::FromErrno(EINVAL)), "/home/a", path);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "InotifyWatcher.Add(/home/a) failed: invalid argument");
  EXPECT_TRUE(common::IsErrno(added.error(), EINVAL));
  // Only the bare system error means the kernel ran out of watches.
  auto wrapped = inotifyWatcherAddSafe(add(0, common::Wrap(common::Error::FromErrno(ENOSPC), "disk")), "/home/a", path);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Message(), "InotifyWatcher.Add(/home/a) failed: disk: no space left on device");
  EXPECT_EQ(testing_support::TempDir::Read(path), "8192");
}

}  // namespace
}  // namespace watcher
