#include "utils/flock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/channel.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace utils {
namespace {

// Waits until /proc/locks shows a waiter blocked on the flock of path's file.
// The kernel offers no event for this, so the table is read again every
// millisecond, for at most ten seconds.
bool WaitForBlockedWaiter(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  const std::string inode = fmt::format(":{} ", status.st_ino);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Flock, NothingOpenedUntilLocked) {
  testing_support::TempDir dir;
  Flock lock = NewFlock(dir.Sub("x.lock"));
  EXPECT_FALSE(FileExists(lock.Path()));
  ASSERT_TRUE(lock.TryLock());
  EXPECT_TRUE(lock.Locked());
  struct stat status {};
  ASSERT_EQ(::stat(lock.Path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(lock.TryLock());  // already held: no change
}

TEST(Flock, TryLockFailsWhileAnotherHolds) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("cleanup.lock");
  Flock holder = NewFlock(path);
  ASSERT_TRUE(holder.Lock());

  Flock other = NewFlock(path);
  common::Status refused = other.TryLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file " + path + " is already locked");
  EXPECT_FALSE(other.Locked());

  ASSERT_TRUE(holder.Unlock());
  EXPECT_TRUE(other.TryLock());
}

TEST(Flock, UnlockReleasesAndDeletes) {
  testing_support::TempDir dir;
  Flock lock = NewFlock(dir.Sub("x.lock"));
  ASSERT_TRUE(lock.Lock());
  ASSERT_TRUE(lock.Unlock());
  EXPECT_FALSE(lock.Locked());
  EXPECT_FALSE(FileExists(lock.Path()));

  // Nothing left to release: the delete still runs and reports its error.
  common::Status again = lock.Unlock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "remove " + lock.Path() + ": no such file or directory");
}

TEST(Flock, MissingDirectoryGivesTheOpenError) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("missing/cleanup.lock");
  Flock lock = NewFlock(path);
  for (common::Status status : {lock.Lock(), lock.TryLock()}) {
    ASSERT_FALSE(status);
    EXPECT_TRUE(IsErrno(status.error(), ENOENT));
    EXPECT_EQ(status.error().Message(), "open " + path + ": no such file or directory");
  }
}

TEST(Flock, WaiterOnADeletedFileLocksTheNewOne) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("cleanup.lock");
  Flock holder = NewFlock(path);
  ASSERT_TRUE(holder.Lock());

  Flock waiter = NewFlock(path);
  common::Chan<bool> locked(1);
  std::jthread waiting([&] { (void)locked.Send(static_cast<bool>(waiter.Lock())); });
  // Unlock whatever the wait gave, so the waiter can always be joined.
  EXPECT_TRUE(WaitForBlockedWaiter(path));
  EXPECT_TRUE(holder.Unlock());  // deletes the file the waiter is blocked on
  std::optional<bool> ok = locked.Recv();
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(*ok);
  waiting.join();

  // The waiter's lock is on the file now at the path, so it still excludes others.
  Flock third = NewFlock(path);
  common::Status refused = third.TryLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "file " + path + " is already locked");
  EXPECT_TRUE(waiter.Unlock());
}

}  // namespace
}  // namespace utils
