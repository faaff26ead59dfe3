// The fanotify back-end on real mounts: tmpfs mounts of a private mount
// namespace, and a second namespace holding a mount of its own.
#include "watcher/fanotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.h"
#include "log_lines.h"
#include "patterns/matchers.h"
#include "support/namespace_sandbox.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::Not;

// Below the sandbox's /home tmpfs. The namespace test marks the mounts of
// every namespace on the host, so the name keeps other tests' files out of
// the watched tree; the process id keeps out those of this suite's other
// tests, which ctest runs as processes of their own, side by side.
const std::string kBase = "/home/velmo-fanotify-e2e-" + std::to_string(::getpid());

std::shared_ptr<const patterns::Matcher> watching(const std::string& dir) {
  return std::make_shared<const patterns::GlobTreeMatcher>(patterns::NewGlobTreeMatcher({dir + "/"}));
}

void writeFile(const std::string& path) {
  common::Fd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path << ": " << common::ErrnoText(errno);
  ASSERT_EQ(::write(fd.Get(), "<?php", 5), 5);
}

void makeDirectory(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void mountTmpfs(const std::string& path) {
  ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755"), 0) << path << ": " << common::ErrnoText(errno);
}

ino_t inodeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// The next event, or none when the channel is closed or nothing comes within
// a time that only a broken watcher exceeds.
std::optional<FileEvent> nextEvent(const common::Chan<FileEvent>& events) {
  std::optional<FileEvent> event;
  common::Timer timeout(10s);
  common::Select()
      .Recv(events, [&](std::optional<FileEvent> value) { event = std::move(value); })
      .OnTimer(timeout, [] { ADD_FAILURE() << "no event within 10 s"; })
      .Wait();
  return event;
}

// A process sleeping in a mount namespace of its own, made from the test's,
// where a tmpfs is mounted on mountPoint; the namespace ends with the process.
class ForeignNamespace {
 public:
  void Start(const std::string& mountPoint) {
    common::Result<common::Child> child = common::Spawn(
        {"unshare",
         {"--mount", "--propagation", "private", "sh", "-c",
          "mount -t tmpfs velmo-ns-tmpfs \"$0\" && echo ready && exec sleep 1000", mountPoint},
         true});
    ASSERT_TRUE(child) << child.error().Message();
    child_ = std::move(*child);
    // Ready once the mount is in place: the script says so on its output.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(child_.stdoutPipe.Get(), &c, 1) == 1) line += c;
    ASSERT_EQ(line, "ready\n");
  }
  // The path as seen inside the namespace.
  std::string Inside(const std::string& path) const { return "/proc/" + std::to_string(child_.Pid()) + "/root" + path; }

 private:
  common::Child child_;
};

class FanotifyWatcherTest : public testing_support::SandboxTest {
 protected:
  void SetUp() override {
    testing_support::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeDirectory(kBase);
  }
  void TearDown() override { ::unsetenv(kMountWatchTimeoutVariable); }

  std::unique_ptr<FanotifyWatcher> open(std::vector<std::string> prefixes = {kBase}) {
    auto watcher = NewFanotifyWatcher(watching(kBase), std::move(prefixes));
    EXPECT_TRUE(watcher) << watcher.error().Message();
    return watcher ? std::move(*watcher) : nullptr;
  }
};

TEST_F(FanotifyWatcherTest, WrittenFileArrivesWithItsPathStatusAndHeader) {
  LogLines log(logging::Level::Trace);
  auto watcher = open();
  ASSERT_TRUE(watcher->Start());
  EXPECT_THAT(log.Lines(), Contains("fanotify: watching /home"));
  makeDirectory(kBase + "/site");
  const size_t descriptors = openDescriptors();

  // On the marked mount but outside the watched tree: dropped, handle closed.
  writeFile("/home/other.php");
  writeFile(kBase + "/site/index.php");
  std::optional<FileEvent> event = nextEvent(watcher->Events());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Path, kBase + "/site/index.php");
  ASSERT_TRUE(event->FileInfo);
  EXPECT_EQ(event->FileInfo->Stat.st_ino, inodeOf(kBase + "/site/index.php"));
  ASSERT_TRUE(event->Header);
  EXPECT_EQ(event->Header->View(), "<?php");
  // Both handles were closed by the watcher's task, in order: the rejected
  // one was handled before the one taken.
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_THAT(log.Lines(), Contains("fanotify: ignoring /home/other.php"));
  EXPECT_THAT(log.Lines(), Contains("fanotify: event " + kBase + "/site/index.php"));

  EXPECT_TRUE(watcher->Close());
  EXPECT_FALSE(watcher->Events().Recv());
  EXPECT_FALSE(watcher->Errors().Recv());
}

TEST_F(FanotifyWatcherTest, MountAddedAfterStartIsMarkedAtTheNextRefresh) {
  ::setenv(kMountWatchTimeoutVariable, "50", 1);
  LogLines log(logging::Level::Trace);
  const std::string late = kBase + "/late";
  makeDirectory(late);
  auto watcher = open();
  EXPECT_EQ(watcher->MountWatchTimeout(), 50ms);
  ASSERT_TRUE(watcher->Start());
  EXPECT_THAT(log.Lines(), Not(Contains("fanotify: watching " + late)));

  mountTmpfs(late);
  ASSERT_TRUE(log.WaitFor("fanotify: watching " + late, 10s));
  writeFile(late + "/a.php");
  std::optional<FileEvent> event = nextEvent(watcher->Events());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Path, late + "/a.php");
  EXPECT_TRUE(event->Header);
  EXPECT_TRUE(watcher->Close());
}

TEST_F(FanotifyWatcherTest, MountOfAnotherNamespaceIsMarkedInsideIt) {
  const std::string theirs = kBase + "/ns";
  makeDirectory(theirs);
  ForeignNamespace ns;
  ASSERT_NO_FATAL_FAILURE(ns.Start(theirs));
  auto watcher = open();
  watcher->EnableCheckNamespaces(true);
  ASSERT_TRUE(watcher->Start());

  // The tmpfs exists only in the other namespace; ours has a bare directory there.
  writeFile(ns.Inside(theirs + "/upload.php"));
  std::optional<FileEvent> event = nextEvent(watcher->Events());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Path, theirs + "/upload.php");
  ASSERT_TRUE(event->FileInfo);
  EXPECT_EQ(event->FileInfo->Stat.st_ino, inodeOf(ns.Inside(theirs + "/upload.php")));
  EXPECT_TRUE(watcher->Close());
}

TEST_F(FanotifyWatcherTest, NoPrefixMarksNothing) {
  LogLines log(logging::Level::Trace);
  auto watcher = open({});
  ASSERT_TRUE(watcher->Start());
  EXPECT_THAT(log.Lines(), testing::IsEmpty());
  EXPECT_TRUE(watcher->Close());
}

TEST_F(FanotifyWatcherTest, CloseWithoutStartClosesBothChannelsOnce) {
  const size_t descriptors = openDescriptors();
  auto watcher = open();
  EXPECT_TRUE(watcher->Close());
  EXPECT_FALSE(watcher->Events().Recv());
  EXPECT_FALSE(watcher->Errors().Recv());
  EXPECT_TRUE(watcher->Close());  // returns at once
  watcher.reset();
  EXPECT_EQ(openDescriptors(), descriptors);
}

// A consumer that stopped taking events does not hold Close up: the pending
// events are dropped with their handles.
TEST_F(FanotifyWatcherTest, CloseDoesNotWaitForTheConsumer) {
  auto watcher = open();
  ASSERT_TRUE(watcher->Start());
  for (int i = 0; i < 10; ++i) writeFile(kBase + "/f" + std::to_string(i) + ".php");
  ASSERT_TRUE(nextEvent(watcher->Events()));
  const size_t before = openDescriptors();
  EXPECT_TRUE(watcher->Close());
  EXPECT_LT(openDescriptors(), before);  // the instance and its untaken handles are gone
  EXPECT_FALSE(watcher->Events().Recv());
  EXPECT_FALSE(watcher->Errors().Recv());
}

}  // namespace
}  // namespace watcher
