// When catch-ups after queue overflows begin, from which moment they report,
// and what the marks of a back-end may claim meanwhile.
#include "watcher/catch_up.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "log_lines.h"
#include "watcher/seen_marks.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;

// A schedule on a clock the test moves; wall moments are plain offsets.
class CatchUpScheduleTest : public ::testing::Test {
 protected:
  static common::WallTime at(std::chrono::seconds offset) { return common::WallTime(offset); }
  void pass(common::Clock::duration by) { now_ += by; }

  common::Clock::time_point now_ = common::Clock::now();
  CatchUpSchedule schedule_{[this] { return now_; }};
  WatchProgress progress_;
};

TEST_F(CatchUpScheduleTest, OverflowsWidenTheOneOwedAndOneWhileItRunsOwesTheNext) {
  EXPECT_FALSE(schedule_.Due());
  EXPECT_FALSE(schedule_.Floor());
  schedule_.Owe(at(100s));
  schedule_.Owe(at(90s));   // the earliest moment wins
  schedule_.Owe(at(120s));
  EXPECT_EQ(schedule_.Due(), now_);  // the first comes at once
  EXPECT_EQ(schedule_.Floor(), at(90s));
  EXPECT_EQ(schedule_.BeginIfDue(progress_), at(90s));
  EXPECT_TRUE(progress_.CatchingUp());
  EXPECT_EQ(progress_.CatchUps(), 1u);

  schedule_.Owe(at(130s));  // while it runs: owed after it
  EXPECT_FALSE(schedule_.Due()) << "one at a time";
  EXPECT_EQ(schedule_.Floor(), at(90s));
  LogLines log(logging::Level::Info);
  pass(3s);
  schedule_.End({.files = 7, .directories = 1200}, progress_);
  EXPECT_FALSE(progress_.CatchingUp());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "catch-up after a queue overflow: 7 changed files found in 1200 directories in 3.0 s"});
  EXPECT_EQ(schedule_.Floor(), at(130s));
  EXPECT_EQ(schedule_.BeginIfDue(progress_), std::nullopt) << "too soon after the last";
}

// A customer who overflows the queue again and again gets catch-ups no
// closer than the spacing after the last began, nor sooner after it ended
// than it took.
TEST_F(CatchUpScheduleTest, CatchUpsAreSpacedByThePeriodAndByTheirOwnLength) {
  const struct {
    std::chrono::seconds took;
    std::chrono::seconds dueAfterItBegan;
  } cases[] = {{1s, 10s}, {8s, 16s}, {30s, 60s}};
  for (const auto& c : cases) {
    CatchUpSchedule schedule([this] { return now_; });
    schedule.Owe(at(1s));
    const common::Clock::time_point began = now_;
    ASSERT_TRUE(schedule.BeginIfDue(progress_));
    pass(c.took);
    schedule.End({}, progress_);
    schedule.Owe(at(2s));
    EXPECT_EQ(schedule.Due(), began + c.dueAfterItBegan) << c.took.count();
    now_ = began + c.dueAfterItBegan - 1ms;
    EXPECT_FALSE(schedule.BeginIfDue(progress_));
    pass(1ms);
    EXPECT_EQ(schedule.BeginIfDue(progress_), at(2s));
  }
}

TEST_F(CatchUpScheduleTest, TheFirstWalkHoldsTheFloorAndWhatIsOwedMeanwhileFollowsIt) {
  schedule_.FirstWalkBegins(at(50s));
  EXPECT_EQ(schedule_.Floor(), at(50s));
  schedule_.Owe(at(70s));
  EXPECT_FALSE(schedule_.Due());
  pass(20s);
  schedule_.FirstWalkEnded();
  EXPECT_EQ(schedule_.Floor(), at(70s));
  // Spaced after the first walk like after a catch-up: it took 20 s.
  EXPECT_EQ(schedule_.Due(), now_ + 20s);
  EXPECT_EQ(progress_.CatchUps(), 0u) << "the first walk is no catch-up";
}

TEST(ChangedSince, AtTheMomentOrAfterLessTheMargin) {
  const common::WallTime since = common::WallTime(1000s);
  struct stat status {};
  const struct {
    std::chrono::milliseconds ctime;
    bool changed;
  } cases[] = {{1000s, true}, {1000500ms, true}, {998s, true}, {997999ms, false}, {0ms, false}};
  for (const auto& c : cases) {
    status.st_ctim.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(c.ctime).count();
    status.st_ctim.tv_nsec = (c.ctime % 1000).count() * 1000000;
    EXPECT_EQ(ChangedSince(status, since), c.changed) << c.ctime.count();
  }
}

// The mark is the earliest of the workers' and of what is owed; it comes
// once every worker has told, and only when it moves on.
TEST(SeenMarks, EarliestOfWorkersAndFloorsOnlyWhenItMovesOn) {
  SeenMarks marks(2);
  const auto at = [](int seconds) { return common::WallTime(std::chrono::seconds(seconds)); };
  marks.Reached(0, 3, {.handOvers = 3, .before = at(10)});
  EXPECT_FALSE(marks.Next({})) << "the second worker has told nothing";
  marks.Reached(1, 4, {.handOvers = 5, .before = at(12)});
  EXPECT_FALSE(marks.Next({})) << "a hand-over not taken yet may hold older events";
  marks.Reached(1, 5, {.handOvers = 5, .before = at(12)});
  EXPECT_EQ(marks.Next({}), at(10));
  EXPECT_FALSE(marks.Next({})) << "no new mark";
  marks.Reached(0, 4, {.handOvers = 4, .before = at(20)});
  EXPECT_EQ(marks.Next({at(15), std::nullopt}), at(12));
  marks.Reached(1, 6, {.handOvers = 6, .before = at(30)});
  EXPECT_EQ(marks.Next({at(15)}), at(15)) << "held at what is owed";
  EXPECT_EQ(marks.Next({}), at(20));
  marks.Reached(0, 5, {.handOvers = 5, .before = at(18)});  // a clock set back takes nothing back
  EXPECT_FALSE(marks.Next({}));
}

}  // namespace
}  // namespace watcher
