/*
 * Drives a real InotifyInstance against a temporary directory. The tests check the events that
 * file creation, closing, linking, renaming and removal produce, how Add cleans and checks paths,
 * and how Close behaves while a reader is blocked or when called twice or concurrently. Events
 * arrive on a channel in batches, and EventQueue hands them out one at a time, failing the test
 * after 10 s of silence.
 */
#include "kernmon/inotify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "support/temp_dir.h"

namespace kernmon {
namespace {

using namespace std::chrono_literals;

// IN_DONT_FOLLOW keeps the kernel from dereferencing the path given to Add if it is a symbolic
// link.
constexpr uint32_t kFileMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW;

// The events of an instance one by one, across the batches of its reads.
class EventQueue {
 public:
  explicit EventQueue(InotifyInstance& watcher) : events_(watcher.Events()) {}
  // The next event, or none when the channel is closed or nothing comes
  // within a time that only a broken reader exceeds.
  std::optional<Event> Next() {
    // A single batch may hold several events. They are queued and handed out one per call before
    // the next receive.
    while (queued_.empty()) {
      bool closed = false;
      common::Timer timeout(10s);
      common::Select()
          .Recv(events_,
                [&](std::optional<EventBatch> batch) {
                  // An empty optional means the instance closed the channel.
                  if (!batch) {
                    closed = true;
                    return;
                  }
                  // The reader is expected never to send an empty batch.
                  EXPECT_FALSE(batch->empty());
                  for (Event& event : *batch) queued_.push_back(std::move(event));
                })
          .OnTimer(timeout, [&] {
            ADD_FAILURE() << "no event within 10 s";
            closed = true;
          })
          .Wait();
      if (closed) return std::nullopt;
    }
    Event event = std::move(queued_.front());
    queued_.pop_front();
    return event;
  }

 private:
  common::Chan<EventBatch> events_;
  std::deque<Event> queued_;
};

void touch(const std::string& path) {
  // Creating and then closing a file opened for writing gives the kernel's create and
  // close-after-write records.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

class InotifyTest : public ::testing::Test {
 protected:
  // EXPECT is used because gtest's fatal ASSERT only works in functions returning void. On failure
  // this returns nullptr.
  std::unique_ptr<InotifyInstance> open(uint32_t mask = kFileMask) {
    auto watcher = NewInotifyInstance(mask);
    EXPECT_TRUE(watcher) << watcher.error().Message();
    return watcher ? std::move(*watcher) : nullptr;
  }
  testing_support::TempDir dir_;
};

TEST_F(InotifyTest, CreateThenCloseAfterWrite) {
  // With the default options, a creation immediately closed after writing still yields both CREATE
  // and WRITE.
  auto watcher = open();
  EventQueue events(*watcher);
  ASSERT_TRUE(watcher->Add(dir_.Path()));
  touch(dir_.Sub("a.php"));
  auto created = events.Next();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->String(), common::Quote(dir_.Sub("a.php")) + ": CREATE");
  auto written = events.Next();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Name, dir_.Sub("a.php"));
  EXPECT_EQ(written->Op, Op::Write);
  EXPECT_FALSE(written->File.Valid());
}

// A link made to a file is a creation with no close after it: it stays.
// (Whether a file's own creation and close come in one read is the kernel's
// timing; the records' tests show which creations go.)
TEST_F(InotifyTest, FileCreationsWithoutACloseAfterThemStay) {
  dir_.Write("a.php", "x");
  // Drops vanished paths and drops writes that a close in the same read covers. A hard link is a
  // creation with no close, and a directory creation never matches a close, so both events
  // survive.
  auto watcher = NewInotifyInstance(kFileMask, VanishedPaths::Drop, WritesBeforeAClose::DropInTheSameRead);
  ASSERT_TRUE(watcher) << watcher.error().Message();
  EventQueue events(**watcher);
  ASSERT_TRUE((*watcher)->Add(dir_.Path()));
  ASSERT_EQ(::link(dir_.Sub("a.php").c_str(), dir_.Sub("b.php").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.Sub("sub").c_str(), 0755), 0);
  auto linked = events.Next();
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->String(), common::Quote(dir_.Sub("b.php")) + ": CREATE");
  auto made = events.Next();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->String(), common::Quote(dir_.Sub("sub")) + ": CREATE|ISDIR");
}

TEST_F(InotifyTest, MovedInIsMoveNotCreate) {
  const std::string watched = dir_.Sub("watched");
  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  dir_.Write("outside/file.php", "x");
  ASSERT_EQ(::mkdir(dir_.Sub("outside/sub").c_str(), 0755), 0);
  auto watcher = open();
  EventQueue events(*watcher);
  ASSERT_TRUE(watcher->Add(watched));

  // A file or directory renamed in from outside arrives as MOVE, with ISDIR for a directory, while
  // a fresh mkdir is CREATE|ISDIR.
  ASSERT_EQ(::rename(dir_.Sub("outside/file.php").c_str(), (watched + "/file.php").c_str()), 0);
  ASSERT_EQ(::rename(dir_.Sub("outside/sub").c_str(), (watched + "/sub").c_str()), 0);
  ASSERT_EQ(::mkdir((watched + "/made").c_str(), 0755), 0);

  auto file = events.Next();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->String(), common::Quote(watched + "/file.php") + ": MOVE");
  auto sub = events.Next();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->String(), common::Quote(watched + "/sub") + ": MOVE|ISDIR");
  auto made = events.Next();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->String(), common::Quote(watched + "/made") + ": CREATE|ISDIR");
}

TEST_F(InotifyTest, DeletedWatchedDirectoryGivesOneRemoval) {
  const std::string gone = dir_.Sub("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  auto watcher = open();
  EventQueue events(*watcher);
  ASSERT_TRUE(watcher->Add(dir_.Path()));
  ASSERT_TRUE(watcher->Add(gone));
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  // The parent's watch is not asked for deletions; the marker shows that the
  // kernel's notice of the removed watch produced no event.
  touch(dir_.Sub("marker"));

  // The marker coming right after the removal shows that nothing came between them.
  auto removed = events.Next();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->String(), common::Quote(gone) + ": REMOVE");
  auto marker = events.Next();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Name, dir_.Sub("marker"));
  EXPECT_EQ(marker->Op, Op::Create);
}

TEST_F(InotifyTest, AddCleansThePathLexically) {
  const std::string sub = dir_.Sub("www");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  auto watcher = open();
  EventQueue events(*watcher);
  ASSERT_TRUE(watcher->Add(sub + "/"));
  // Both spellings clean to the same directory. The event name is the cleaned path, not either
  // spelling.
  ASSERT_TRUE(watcher->Add(dir_.Path() + "//www/./x/../"));
  touch(sub + "/a");
  auto event = events.Next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Name, sub + "/a");
}

TEST_F(InotifyTest, AddOfAMissingDirectoryIsTheSystemError) {
  auto watcher = open();
  EventQueue events(*watcher);
  auto added = watcher->Add(dir_.Sub("missing"));
  ASSERT_FALSE(added);
  // The error keeps its errno, and its message is the lowercase system text.
  EXPECT_TRUE(common::IsErrno(added.error(), ENOENT));
  EXPECT_EQ(added.error().Message(), "no such file or directory");
}

TEST_F(InotifyTest, CloseWhileTheConsumerHasStoppedThenTwice) {
  auto watcher = open();
  EventQueue events(*watcher);
  ASSERT_TRUE(watcher->Add(dir_.Path()));
  for (int i = 0; i < 20; ++i) touch(dir_.Sub("f" + std::to_string(i)));
  // Nobody receives: the reader is blocked offering the first event.
  EXPECT_TRUE(watcher->Close());
  // A second Close also succeeds. Afterwards both channels read as closed, and Add is refused with
  // a fixed message.
  EXPECT_TRUE(watcher->Close());
  EXPECT_EQ(watcher->Events().Recv(), std::nullopt);
  EXPECT_EQ(watcher->Errors().Recv(), std::nullopt);
  auto added = watcher->Add(dir_.Path());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "inotify instance already closed");
}

TEST_F(InotifyTest, ConcurrentClosesAllReturn) {
  auto watcher = open();
  EventQueue events(*watcher);
  ASSERT_TRUE(watcher->Add(dir_.Path()));
  touch(dir_.Sub("pending"));
  // Two Close calls race. Both must return success, and the channel ends closed.
  std::thread other([&] { EXPECT_TRUE(watcher->Close()); });
  EXPECT_TRUE(watcher->Close());
  other.join();
  EXPECT_EQ(watcher->Events().Recv(), std::nullopt);
}

TEST_F(InotifyTest, CloseOfAnIdleInstanceIsPrompt) {
  auto watcher = open();
  EventQueue events(*watcher);
  ASSERT_TRUE(watcher->Add(dir_.Path()));
  // No events are pending, so the reader is blocked waiting and Close has to wake it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(watcher->Close());
  // Not a timing target: only a reader that ignores the wake-up would take this long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace kernmon
