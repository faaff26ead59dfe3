// Real fanotify marks on a tmpfs of a private mount namespace.
#include "kernmon/fanotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
  std::unique_ptr<FanotifyInstance> open() {
    auto watcher = NewFanotifyInstance(kFanotifyMarkMount);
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

// An entry group read by the close-after-write instance's reader: each
// entry names its directory by identity, and the entries come before the
// writes read after them.
TEST_F(FanotifyTest, EntriesComeBeforeTheWritesReadAfterThem) {
  common::Result<std::unique_ptr<FanotifyEntryGroup>> group = NewFanotifyEntryGroup();
  ASSERT_TRUE(group) << group.error().Message();
  FanotifyEntryGroup* entries = group->get();
  auto made = NewFanotifyInstance(kFanotifyMarkMount, std::move(*group));
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<FanotifyInstance> watcher = std::move(*made);
  ASSERT_EQ(watcher->EntryGroup(), entries);
  ASSERT_TRUE(watcher->Add(kMount, kFanotifyMarkMount));
  ASSERT_TRUE(entries->Add(kMount));
  ASSERT_EQ(::mkdir("/home/site", 0755), 0);
  ASSERT_EQ(::mkdir("/home/private", 0755), 0);
  ASSERT_EQ(::mkdir("/home/private/kit", 0755), 0);
  writeFile("/home/private/x.php");

  // Written while nothing is read: the reader finds them all queued at once.
  ASSERT_EQ(::link("/home/private/x.php", "/home/site/linked.php"), 0);
  ASSERT_EQ(::rename("/home/private/kit", "/home/site/kit"), 0);
  writeFile("/home/site/after.php");

  std::vector<EntryEvent> got;
  size_t batches = 0;
  size_t linkedBatch = 0;  // the number of the batch that held it
  size_t afterBatch = 0;
  bool sawAfter = false;
  while (!sawAfter) {
    common::Timer timeout(10s);
    bool timedOut = false;
    common::Select()
        .Recv(watcher->Entries(),
              [&](std::optional<EntryBatch> batch) {
                ASSERT_TRUE(batch);
                ++batches;
                for (EntryEvent& entry : *batch) {
                  if (entry.Name() == "linked.php") linkedBatch = batches;
                  got.push_back(std::move(entry));
                }
              })
        .Recv(watcher->Events(),
              [&](std::optional<EventBatch> batch) {
                ASSERT_TRUE(batch);
                ++batches;
                for (const Event& event : *batch) {
                  if (event.Name == "/home/site/after.php") afterBatch = batches;
                }
                sawAfter = afterBatch != 0;
              })
        .OnTimer(timeout, [&] { timedOut = true; })
        .Wait();
    ASSERT_FALSE(timedOut) << "nothing within 10 s";
  }
  ASSERT_NE(linkedBatch, 0u);
  EXPECT_LT(linkedBatch, afterBatch);

  // The last entry of a name (private/kit was made before it was moved).
  const auto find = [&](std::string_view name) -> const EntryEvent* {
    const EntryEvent* found = nullptr;
    for (const EntryEvent& entry : got) {
      if (entry.Name() == name) found = &entry;
    }
    return found;
  };
  const EntryEvent* linked = find("linked.php");
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->Op, Op::Create);
  const EntryEvent* kit = find("kit");
  ASSERT_NE(kit, nullptr);
  EXPECT_EQ(kit->Op, Op::Move | Op::IsDir);
  EXPECT_EQ(kit->Directory().bytes.size(), linked->Directory().bytes.size());
  EXPECT_TRUE(std::equal(kit->Directory().bytes.begin(), kit->Directory().bytes.end(),
                         linked->Directory().bytes.begin()));
  // A file created, written and closed while the reader waited: one entry,
  // the kernel having merged its creation, its write and its close.
  const EntryEvent* after = find("after.php");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->Op, Op::Create | Op::Modify | Op::Write);

  EXPECT_TRUE(watcher->Close());
  EXPECT_FALSE(watcher->Entries().Recv());
  EXPECT_FALSE(entries->Add(kMount));
}

}  // namespace
}  // namespace kernmon
