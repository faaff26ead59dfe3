/*
 * Moves the test process into a private mount namespace, lays tmpfs over each directory in
 * kSandboxTmpfsDirs, creates the job directory and covers /dev/log. Each step returns a Status,
 * and the first failure stops the sequence; SandboxTest::SetUp runs it for every test when the
 * effective uid is root.
 */
#include "support/namespace_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fd.h"
#include "quarvel/job.h"

namespace testing_support {
namespace {

using common::Error;
using common::Fail;
using common::Status;

Status makeDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(common::Errorf("mkdir {}: {}", path, ec.message()));
  return {};
}

Status mountTmpfs(const std::string& dir) {
  if (Status made = makeDirectories(dir); !made) return made;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return Fail(Error::FromErrno(errno, "mount tmpfs on " + dir));
  }
  return {};
}

Status blockDevLog() {
  struct stat status {};
  // A /dev/log that links into /run already points nowhere.
  if (::stat("/dev/log", &status) != 0) return {};
  const std::string cover = "/run/velmo-test-no-syslog";
  // A bind mount needs an existing source file; an empty regular file at /dev/log accepts no
  // syslog connection.
  common::Fd file(::open(cover.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return Fail(common::PathError("open", cover, errno));
  if (::mount(cover.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
    return Fail(Error::FromErrno(errno, "bind mount over /dev/log"));
  }
  return {};
}

}  // namespace

Status EnterNamespaceSandbox() {
  if (::unshare(CLONE_NEWNS) != 0) return Fail(Error::FromErrno(errno, "unshare"));
  // Without this, the tmpfs mounts below could propagate to shared peers outside the namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(Error::FromErrno(errno, "make / private"));
  }
  for (const std::string& dir : kSandboxTmpfsDirs) {
    if (Status mounted = mountTmpfs(dir); !mounted) return mounted;
  }
  // Created after the tmpfs mounts, which would otherwise hide it if it lies under one of them.
  if (Status made = makeDirectories(std::string(quarvel::notifyDir)); !made) return made;
  return blockDevLog();
}

void SandboxTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Status entered = EnterNamespaceSandbox();
  ASSERT_TRUE(entered) << entered.error().Message();
}

}  // namespace testing_support
