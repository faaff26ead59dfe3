/*
 * Tests how the proc root is chosen and used. A given root path is defaulted and cleaned, then
 * joined with a process number and a tail. The mount table and the namespace inode are read under
 * that root. Calls made without a root take it from kHostProcfsVariable, so those are checked in
 * child processes.
 */
#include "proc/procfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "proc/mount_namespaces.h"
#include "proc/mountinfo.h"
#include "support/temp_dir.h"

namespace proc {
namespace {

// A table whose only mount point, /fake, cannot be confused with a real one.
constexpr char kFakeTable[] = "7 1 0:9 / /fake rw - tmpfs fake rw\n";

// Null and empty both give /proc; a trailing slash, doubled slashes and a final . are removed.
TEST(ProcfsPathFrom, DefaultsAndCleans) {
  EXPECT_EQ(ProcfsPathFrom(nullptr), "/proc");
  EXPECT_EQ(ProcfsPathFrom(""), "/proc");
  EXPECT_EQ(ProcfsPathFrom("/host/proc/"), "/host/proc");
  EXPECT_EQ(ProcfsPathFrom("/host//proc/."), "/host/proc");
}

TEST(PID, JoinsAndCleans) {
  EXPECT_EQ(PID("/host/proc/", 42, "ns/mnt"), "/host/proc/42/ns/mnt");
  // A leading slash on the tail still joins under the process directory, unlike std::filesystem's
  // operator/, which would restart at /mountinfo.
  EXPECT_EQ(PID("/proc", 1, "/mountinfo"), "/proc/1/mountinfo");
}

// Depends on the host: its mount table must list both / and /proc.
TEST(SelfMountInfo, ReadsTheRealTable) {
  common::Result<std::vector<MountInfo>> mounts = SelfMountInfo("/proc");
  ASSERT_TRUE(mounts) << mounts.error().Message();
  const std::vector<std::string> points = MountPoints(*mounts);
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
  EXPECT_NE(std::find(points.begin(), points.end(), "/proc"), points.end());
}

TEST(SelfMountInfo, ReadsUnderTheGivenRoot) {
  testing_support::TempDir procfs;
  procfs.Write("self/mountinfo", kFakeTable);
  common::Result<std::vector<MountInfo>> mounts = SelfMountInfo(procfs.Path() + "/");
  ASSERT_TRUE(mounts) << mounts.error().Message();
  EXPECT_EQ(MountPoints(*mounts), std::vector<std::string>{"/fake"});

  // The error names the full file path under the missing root and keeps ENOENT as the error
  // number.
  common::Result<std::vector<MountInfo>> missing = SelfMountInfo(procfs.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().Message(), "open " + procfs.Sub("none/self/mountinfo") + ": no such file or directory");

  procfs.Write("bad/self/mountinfo", "garbage\n");
  common::Result<std::vector<MountInfo>> bad = SelfMountInfo(procfs.Sub("bad"));
  ASSERT_FALSE(bad);
  // ParseMountInfo's message comes through unchanged.
  EXPECT_EQ(bad.error().Message(), "wrong number of fields in (expected at least 10, got 1): garbage");
}

// The variable is read once per process, so it is set in a fresh process: the
// thread-safe death-test style runs the test body again in a new executable.
TEST(HostProcfs, NamesTheRootOfTheDaemonsOwnFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempDir procfs;
  procfs.Write("self/mountinfo", kFakeTable);
  EXPECT_EXIT(
      {
        ::setenv(kHostProcfsVariable, (procfs.Path() + "/").c_str(), 1);
        common::Result<std::vector<MountInfo>> mounts = SelfMountInfo();
        const bool fake = mounts && MountPoints(*mounts) == std::vector<std::string>{"/fake"};
        const bool joined = PID(7, "ns/mnt") == procfs.Path() + "/7/ns/mnt";
        std::filesystem::remove_all(procfs.Path());  // _Exit skips the owner's destructor
        std::_Exit(fake && joined ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // An empty variable falls back to /proc, as ProcfsPathFrom does for an empty string.
  EXPECT_EXIT(
      {
        ::setenv(kHostProcfsVariable, "", 1);
        std::filesystem::remove_all(procfs.Path());
        std::_Exit(ProcfsPath() == "/proc" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(GetSelfNamespace, IsTheInodeOfOurNamespaceFile) {
  struct stat status {};
  ASSERT_EQ(::stat("/proc/self/ns/mnt", &status), 0);
  common::Result<uint64_t> inode = GetSelfNamespace("/proc");
  ASSERT_TRUE(inode) << inode.error().Message();
  // stat follows the ns/mnt link, so both sides see the namespace's own inode number.
  EXPECT_EQ(*inode, status.st_ino);

  testing_support::TempDir empty;
  common::Result<uint64_t> missing = GetSelfNamespace(empty.Path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + empty.Sub("self/ns/mnt") + ": no such file or directory");
}

}  // namespace
}  // namespace proc
