/*
 * Tests DirChanges on a temporary directory. A helper thread makes each change 50 ms after Wait
 * starts. The changes cover a watched path that does not exist yet, writes and removals below it,
 * a quiet time-out, and a writer that never pauses.
 */
#include "utils/dir_changes.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace utils {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// Whether the waiter sees what change does, made a moment after it waits.
bool SeesChange(DirChanges& changes, const std::function<void()>& change) {
  // The jthread joins at the end of the function, so the change has always run before SeesChange
  // returns, even if Wait returns early.
  std::jthread changer([&] {
    std::this_thread::sleep_for(50ms);
    change();
  });
  common::Result<bool> waited = changes.Wait(10s);
  EXPECT_TRUE(waited) << waited.error().Message();
  // A Wait error counts as the change not being seen.
  return waited && *waited;
}

TEST(DirChanges, SeesTheTreeMadeAndEachFileWrittenInIt) {
  TempDir dir;
  const std::string lists = dir.Sub("etc/lists/processed");
  common::Result<DirChanges> changes = DirChanges::Watch(lists);
  ASSERT_TRUE(changes) << changes.error().Message();

  // Nothing of the tree exists: the way down to it is watched.
  EXPECT_TRUE(SeesChange(*changes, [&] { std::filesystem::create_directories(lists + "/watched"); }));
  // A subdirectory made while the last change settled is watched too.
  EXPECT_TRUE(SeesChange(*changes, [&] { dir.Write("etc/lists/processed/watched/av-internal.txt", "/home/\n"); }));
  EXPECT_TRUE(SeesChange(*changes, [&] { dir.Write("etc/lists/processed/basedirs-list.txt", ""); }));
  EXPECT_TRUE(SeesChange(*changes, [&] { std::filesystem::remove(lists + "/basedirs-list.txt"); }));
}

TEST(DirChanges, ATimeOutWithoutChangeIsFalseAndAWriterThatNeverPausesEndsTheSettling) {
  TempDir dir;
  common::Result<DirChanges> changes = DirChanges::Watch(dir.Path());
  ASSERT_TRUE(changes) << changes.error().Message();
  common::Result<bool> quiet = changes->Wait(100ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);

  std::atomic<bool> writing = true;
  // The writer rewrites the file every 20 ms, so there is never a quiet gap for the settling to
  // wait for.
  std::jthread writer([&] {
    while (writing) {
      dir.Write("busy.txt", "x");
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  common::Result<bool> busy = changes->Wait(60s);
  // The flag stops the loop so that the writer's jthread can join at the end of the test.
  writing = false;
  ASSERT_TRUE(busy);
  EXPECT_TRUE(*busy);
  // Wait must come back well before its 60 s time-out, because the settling ends despite the
  // steady writes.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

}  // namespace
}  // namespace utils
