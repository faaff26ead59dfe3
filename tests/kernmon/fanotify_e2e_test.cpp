// Real fanotify marks on a tmpfs of a private mount namespace.
#include "kernmon/fanotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/namespace_sandbox.h"

namespace kernmon {
namespace {

using namespace std::chrono_literals;

// A tmpfs of the sandbox: only this test writes there.
constexpr char kMount[] = "/home";

// The next batch, or none when the channel is closed or nothing comes within
// a time that only a broken reader exceeds.
std::optional<EventBatch> nextBatch(const common::Chan<EventBatch>& events) {
  std::optional<EventBatch> batch;
  common::Timer timeout(10s);
  common::Select()
      .Recv(events, [&](std::optional<EventBatch> value) { batch = std::move(value); })
      .OnTimer(timeout, [] { ADD_FAILURE() << "no event within 10 s"; })
      .Wait();
  return batch;
}

void writeFile(const std::string& path) {
  common::Fd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::write(fd.Get(), "<?php", 5), 5);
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

class FanotifyTest : public testing_support::SandboxTest {
 protected:
  std::unique_ptr<FanotifyWatcher> open() {
    auto watcher = NewFanotifyWatcher(kFanotifyMarkMount);
    EXPECT_TRUE(watcher) << watcher.error().Message();
    return watcher ? std::move(*watcher) : nullptr;
  }
};

TEST_F(FanotifyTest, WrittenFileArrivesWithItsPathAndAnOpenFile) {
  auto watcher = open();
  ASSERT_TRUE(watcher->Add(kMount, kFanotifyMarkMount));
  ASSERT_EQ(::mkdir("/home/site", 0755), 0);
  writeFile("/home/site/index.php");

  std::optional<EventBatch> batch = nextBatch(watcher->Events());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  Event* event = &batch->front();
  EXPECT_EQ(event->Name, "/home/site/index.php");
  EXPECT_EQ(event->Op, Op::Write);
  ASSERT_TRUE(event->File.Valid());
  struct stat status {};
  ASSERT_EQ(::fstat(event->File.Get(), &status), 0);
  EXPECT_EQ(status.st_ino, inodeOf("/home/site/index.php"));
  EXPECT_EQ(::fcntl(event->File.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char head[5];
  EXPECT_EQ(::read(event->File.Get(), head, sizeof head), 5);
  EXPECT_TRUE(watcher->Close());
}

TEST_F(FanotifyTest, MarkOfAMissingPathFailsWithNotExistAndSaysSo) {
  auto watcher = open();
  testing::internal::CaptureStderr();
  common::Status added = watcher->Add("/home/none", kFanotifyMarkMount);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(added);
  EXPECT_TRUE(common::IsErrno(added.error(), ENOENT));
  EXPECT_TRUE(logged.ends_with(" fanotify_mark(" + std::to_string(watcher->Fd()) +
                               ", FAN_MARK_ADD|16|16=17, FAN_CLOSE_WRITE, AT_FDCWD, /home/none) failed: "
                               "no such file or directory\n"))
      << logged;
  EXPECT_TRUE(watcher->Close());
  added = watcher->Add(kMount, 0);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "fanotify instance already closed");
}

// Close never waits for a receiver: the batch the reader holds is dropped with
// its descriptors, and so are the records read with it.
TEST_F(FanotifyTest, CloseDropsUntakenEventsWithTheirFiles) {
  const size_t before = openDescriptors();
  auto watcher = open();
  ASSERT_TRUE(watcher->Add(kMount, kFanotifyMarkMount));
  for (int i = 0; i < 20; ++i) writeFile("/home/f" + std::to_string(i));
  // The first event shows the reader holds a batch; nobody takes the rest.
  std::optional<EventBatch> first = nextBatch(watcher->Events());
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  first.reset();
  EXPECT_TRUE(watcher->Close());
  EXPECT_FALSE(watcher->Events().Recv());
  EXPECT_FALSE(watcher->Errors().Recv());
  EXPECT_TRUE(watcher->Close());  // a second call returns at once
  watcher.reset();
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FanotifyTest, CloseWhileTheReceiverStillReceives) {
  auto watcher = open();
  ASSERT_TRUE(watcher->Add(kMount, kFanotifyMarkMount));
  for (int i = 0; i < 5; ++i) writeFile("/home/g" + std::to_string(i));
  ASSERT_TRUE(nextBatch(watcher->Events()));
  std::jthread receiver([&] {
    while (watcher->Events().Recv()) {
    }
  });
  EXPECT_TRUE(watcher->Close());
  receiver.join();
}

}  // namespace
}  // namespace kernmon
