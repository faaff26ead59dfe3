// When files written and not closed yet are looked at again, what a look
// reports, and what one owner's held files may take.
#include "watcher/held_files.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_lines.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;

// Builds a regular file's status with mode 0644 and the given owner, size and ctime nanoseconds;
// every other field is zero, so two results differ only in these.
struct stat statusOf(uid_t owner, off_t size, int64_t ctimeNs = 0) {
  struct stat status {};
  status.st_mode = S_IFREG | 0644;
  status.st_uid = owner;
  status.st_size = size;
  status.st_ctim.tv_nsec = ctimeNs;
  return status;
}

TEST(HeldFiles, LooksComeAtDoublingIntervalsUpToTheLongestAndEndAtTheRelease) {
  HeldFiles held("test");
  const common::Clock::time_point start = common::Clock::now();
  // With nothing held there is no due time and no floor.
  EXPECT_FALSE(held.NextDue());
  EXPECT_FALSE(held.Floor());
  EXPECT_TRUE(held.Hold("/s/a.php", start));
  EXPECT_FALSE(held.Hold("/s/a.php", start + 100ms));  // held already: the due look sees its writes
  EXPECT_TRUE(held.Floor());
  // The first look is not yet due 999 ms after the hold.
  EXPECT_TRUE(held.TakeDue(start + 999ms).empty());
  std::vector<common::Clock::duration> intervals;
  common::Clock::time_point at = start;
  // Each TakeDue at the due time returns the file again and sets its next look; the intervals
  // double from 2 s and stop growing at 30 s.
  while (intervals.size() < 7) {
    at = *held.NextDue();
    ASSERT_EQ(held.TakeDue(at), std::vector<std::string>{"/s/a.php"});
    intervals.push_back(*held.NextDue() - at);
  }
  const std::vector<common::Clock::duration> expected{2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(intervals, expected);
  // Release removes the file from all scheduling: even an hour later nothing is taken.
  held.Release("/s/a.php");
  EXPECT_FALSE(held.Holds("/s/a.php"));
  EXPECT_FALSE(held.NextDue());
  EXPECT_FALSE(held.Floor());
  EXPECT_TRUE(held.TakeDue(at + 1h).empty());
}

TEST(HeldFiles, ALookIsNewsOnlyWhenStatusOrFirstBytesChanged) {
  HeldFiles held("test");
  ASSERT_TRUE(held.Hold("/s/a.php", common::Clock::now()));
  // The first look of a held file has no earlier one to compare with, so it is news.
  EXPECT_TRUE(held.Looked("/s/a.php", statusOf(1000, 0), ""));  // the first look
  EXPECT_FALSE(held.Looked("/s/a.php", statusOf(1000, 0), ""));
  EXPECT_TRUE(held.Looked("/s/a.php", statusOf(1000, 30), "<?php system($_GET[c]); ?>"));
  EXPECT_FALSE(held.Looked("/s/a.php", statusOf(1000, 30), "<?php system($_GET[c]); ?>"));
  // Stores through a mapping: the same size and times, other bytes.
  EXPECT_TRUE(held.Looked("/s/a.php", statusOf(1000, 30), "<?php passthru($_GET[c]);?>"));
  // A change of ctime nanoseconds alone makes a look news.
  EXPECT_TRUE(held.Looked("/s/a.php", statusOf(1000, 30, 5), "<?php passthru($_GET[c]);?>"));
  // A file no longer held is news whenever it is looked at.
  EXPECT_TRUE(held.Looked("/s/other.php", statusOf(1000, 30), "x"));
}

TEST(HeldFiles, AnOwnerPastItsShareWaitsForItsClosesAndIsToldOnce) {
  LogLines log(logging::Level::Info);
  HeldFiles held("test");
  const common::Clock::time_point now = common::Clock::now();
  // Holds kPerOwner + 2 files of uid 1000, whose owner comes from the status given to Looked. From
  // index kPerOwner on, a file is dropped from holding yet its look is still news.
  for (size_t k = 0; k <= HeldFiles::kPerOwner + 1; ++k) {
    const std::string path = fmt::format("/s/{}.php", k);
    ASSERT_TRUE(held.Hold(path, now));
    EXPECT_TRUE(held.Looked(path, statusOf(1000, 1), "x")) << path;  // reported all the same
    EXPECT_EQ(held.Holds(path), k < HeldFiles::kPerOwner) << path;
  }
  // Another owner has a share of its own, and a release gives room again.
  ASSERT_TRUE(held.Hold("/t/a.php", now));
  (void)held.Looked("/t/a.php", statusOf(1001, 1), "x");
  // uid 1001 has a count of its own, so its first file is held.
  EXPECT_TRUE(held.Holds("/t/a.php"));
  // Releasing one of uid 1000's files frees a place for the next.
  held.Release("/s/0.php");
  ASSERT_TRUE(held.Hold("/s/again.php", now));
  (void)held.Looked("/s/again.php", statusOf(1000, 1), "x");
  EXPECT_TRUE(held.Holds("/s/again.php"));
  size_t told = 0;
  // The over-share message is logged once, although two files went past the share.
  for (const std::string& line : log.Lines()) told += line.find("files of uid 1000 are held open") != std::string::npos;
  EXPECT_EQ(told, 1u);
}

TEST(WaitingModifications, OnlyWhatIsStillUnclosedWhenItsFirstLookFallsDueIsGiven) {
  WaitingModifications waiting;
  const common::Clock::time_point t0 = common::Clock::now();
  EXPECT_FALSE(waiting.NextDue());
  EXPECT_FALSE(waiting.Floor());
  ASSERT_TRUE(waiting.Add("/site/closed.php", 1, t0));
  ASSERT_TRUE(waiting.Add("/site/open.php", 2, t0 + 100ms));
  ASSERT_TRUE(waiting.Add("/site/open.php", 3, t0 + 200ms));  // the first write stands
  ASSERT_TRUE(waiting.Add("/site/later.php", 4, t0 + 900ms));
  // closed.php is closed before its look falls due, so it is never given.
  waiting.Closed("/site/closed.php");
  // NextDue is still closed.php's due time, t0 plus kFirstLook: a closed entry keeps its place
  // until TakeDue passes it.
  EXPECT_EQ(waiting.NextDue(), t0 + HeldFiles::kFirstLook);
  ASSERT_TRUE(waiting.Floor());
  // Floor is a wall-clock time no later than now.
  EXPECT_LE(*waiting.Floor(), common::WallClock::now());

  std::vector<std::string> given;
  auto take = [&](common::Clock::time_point now) {
    waiting.TakeDue(now, [&](const std::string& key, uint32_t tag, common::Clock::time_point at) {
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(at - t0);
      given.push_back(fmt::format("{} {} {}", key, tag, after.count()));
    });
  };
  take(t0 + 999ms);
  EXPECT_TRUE(given.empty());
  // open.php, added at 100 ms, is due by 1100 ms and is given with its first tag and time;
  // later.php, added at 900 ms, is not due yet.
  take(t0 + 1100ms);
  EXPECT_EQ(given, std::vector<std::string>{"/site/open.php 2 100"});
  EXPECT_EQ(waiting.NextDue(), t0 + 900ms + HeldFiles::kFirstLook);
  // Closing the last pending entry empties the set, so there is no floor.
  waiting.Closed("/site/later.php");
  EXPECT_TRUE(waiting.Empty());
  EXPECT_FALSE(waiting.Floor());
}

TEST(WaitingModifications, PastTheBoundTheCallerHoldsAtOnce) {
  WaitingModifications waiting;
  const common::Clock::time_point now = common::Clock::now();
  // kMost distinct keys fill the bound; the next Add returns false.
  for (size_t i = 0; i < HeldFiles::kMost; ++i) ASSERT_TRUE(waiting.Add(std::to_string(i), 0, now));
  EXPECT_FALSE(waiting.Add("one more", 0, now));
}

}  // namespace
}  // namespace watcher
