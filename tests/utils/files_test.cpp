/*
 * Tests file helpers on real files in a temporary directory. They cover root ownership from a stat
 * status, existence through symbolic links, and OpenForInspection keeping the access time, opening
 * a FIFO at once, honouring O_NOFOLLOW and working for uid 1000. The chown and setresuid steps
 * need the test to run as root.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "support/temp_dir.h"

namespace utils {
namespace {

TEST(IsRootOwnedS, OwnerOfTheStatus) {
  testing_support::TempDir dir;
  dir.Write("root", "x");
  dir.Write("user", "x");
  // Giving files to root and to uid 1000 needs root. The ASSERT ends the test otherwise.
  ASSERT_EQ(::chown(dir.Sub("root").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.Sub("user").c_str(), 1000, 1000), 0);
  const struct {
    std::string name;
    bool root;
  } cases[] = {{"root", true}, {"user", false}};
  for (const auto& c : cases) {
    struct stat status {};
    ASSERT_EQ(::stat(dir.Sub(c.name).c_str(), &status), 0);
    common::Result<bool> owned = IsRootOwnedS(&status);
    ASSERT_TRUE(owned) << c.name;
    EXPECT_EQ(*owned, c.root) << c.name;
  }
}

TEST(IsRootOwnedS, NoStatusMeansUnknownOwner) {
  common::Result<bool> owned = IsRootOwnedS(nullptr);
  ASSERT_FALSE(owned);
  EXPECT_TRUE(Is(owned.error(), ErrOwnerUnknown));
  EXPECT_EQ(owned.error().Message(), "unable to detect owner");
}

TEST(FileExists, FollowsLinks) {
  testing_support::TempDir dir;
  dir.Write("file", "x");
  ASSERT_EQ(::symlink(dir.Sub("file").c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("gone").c_str(), dir.Sub("dangling").c_str()), 0);
  const struct {
    std::string name;
    bool exists;
  } cases[] = {{"file", true}, {"link", true}, {"dangling", false}, {"gone", false}, {"file/below", false}};
  for (const auto& c : cases) EXPECT_EQ(FileExists(dir.Sub(c.name)), c.exists) << c.name;
  EXPECT_TRUE(FileExists(dir.Path()));
}

TEST(OpenForInspection, ReadingLeavesTheAccessTimeAlone) {
  testing_support::TempDir dir;
  dir.Write("file", "<?php echo 1;");
  // An access time before the modification time is one any ordinary read would renew.
  const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Sub("file").c_str(), times, 0), 0);
  common::Fd file(OpenForInspection(dir.Sub("file")));
  ASSERT_TRUE(file) << std::strerror(errno);
  char buffer[16];
  ASSERT_GT(::read(file.Get(), buffer, sizeof buffer), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(file.Get(), &status), 0);
  // After a successful read, the access time must still be the one set above.
  EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
}

TEST(OpenForInspection, NeverBlocksAndFollowsNoLinkWhenAsked) {
  testing_support::TempDir dir;
  dir.Write("file", "x");
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(dir.Sub("file").c_str(), dir.Sub("link").c_str()), 0);
  // A read-only open of a FIFO without O_NONBLOCK would wait for a writer.
  EXPECT_TRUE(common::Fd(OpenForInspection(dir.Sub("fifo")))) << "a FIFO without a writer opens at once";
  EXPECT_TRUE(common::Fd(OpenForInspection(dir.Sub("link"))));
  EXPECT_FALSE(common::Fd(OpenForInspection(dir.Sub("link"), O_NOFOLLOW)));
  // ELOOP is what an O_NOFOLLOW open gives when the last component is a link.
  EXPECT_EQ(errno, ELOOP);
}

TEST(OpenForInspection, OpensAnotherUsersFileWithoutThePrivilegeToKeepItsAccessTime) {
  testing_support::TempDir dir;
  dir.Write("file", "x");  // root's, readable by all
  // mkdtemp creates the directory as 0700, so uid 1000 could not reach the file without this.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit 2 means the uid could not be dropped and exit 1 that the open failed. _exit skips the
    // forked copy's exit handlers and stream flushes.
    if (::setresuid(1000, 1000, 1000) != 0) _exit(2);
    _exit(OpenForInspection(dir.Sub("file")) >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace utils
