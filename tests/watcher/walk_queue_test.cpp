#include "watcher/walk_queue.h"

#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;

// A queue whose visitor records the regular files it meets, on a clock the
// test moves.
class WalkQueueTest : public ::testing::Test {
 protected:
  explicit WalkQueueTest(WalkLimits limits = {}) : queue_(visitor(), ended(), limits, [this] { return now_; }) {}

  WalkQueue::Visitor visitor() {
    return [this](const QueuedWalk& walk, const std::string& path, const utils::WalkEntry* entry,
                  const common::Error* err) -> common::Status {
      const std::string& root = walk.root;
      ++visits_;
      if (err != nullptr || entry == nullptr) {
        missing_.push_back(path);
        return {};
      }
      if (entry->IsRegular()) ++files_[root + " " + rel(path)];
      return {};
    };
  }
  WalkQueue::Ended ended() {
    return [this](const QueuedWalk& walk, const common::Status& result) {
      EXPECT_TRUE(result) << walk.root;
      walks_.push_back(rel(walk.root));
    };
  }

  std::string rel(const std::string& path) const { return path.substr(dir_.Path().size() + 1); }
  void makeFiles(const std::string& sub, int count) {
    for (int i = 0; i < count; ++i) dir_.Write(fmt::format("{}/f{}.php", sub, i), "x");
  }
  // Turns until nothing is due now; gives the number of turns.
  int turnWhileDue() {
    int turns = 0;
    while (queue_.NextTurn() && *queue_.NextTurn() <= now_) {
      queue_.Turn();
      ++turns;
    }
    return turns;
  }
  size_t filesSeen() const {
    size_t seen = 0;
    for (const auto& [path, times] : files_) seen += times;
    return seen;
  }

  testing_support::TempDir dir_;
  common::Clock::time_point now_ = common::Clock::now();
  std::map<std::string, int> files_;  // "root path" -> times seen
  std::vector<std::string> walks_;
  std::vector<std::string> missing_;
  size_t visits_ = 0;
  WalkQueue queue_;
};

TEST_F(WalkQueueTest, DirectoryQueuedManyTimesBeforeItsWalkIsWalkedOnce) {
  makeFiles("site/kit", 3);
  for (int i = 0; i < 1000; ++i) queue_.Add(dir_.Sub("site/kit"));
  EXPECT_EQ(queue_.Pending(), 1u);
  turnWhileDue();
  EXPECT_EQ(walks_, std::vector<std::string>{"site/kit"});
  EXPECT_EQ(filesSeen(), 3u);
  EXPECT_EQ(queue_.Pending(), 0u);
  EXPECT_FALSE(queue_.NextTurn());
}

// Renamed back and forth before the walk: each name is walked as it stands
// then, and the name that is gone costs one look.
TEST_F(WalkQueueTest, WalkTakesTheNameAsItStandsWhenWalked) {
  makeFiles("site/a", 2);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::rename(dir_.Sub("site/a").c_str(), dir_.Sub("site/b").c_str()), 0);
    queue_.Add(dir_.Sub("site/b"));
    ASSERT_EQ(::rename(dir_.Sub("site/b").c_str(), dir_.Sub("site/a").c_str()), 0);
    queue_.Add(dir_.Sub("site/a"));
  }
  ASSERT_EQ(::rename(dir_.Sub("site/a").c_str(), dir_.Sub("site/b").c_str()), 0);
  turnWhileDue();
  EXPECT_EQ(walks_, (std::vector<std::string>{"site/b", "site/a"}));
  EXPECT_EQ(files_, (std::map<std::string, int>{{dir_.Sub("site/b") + " site/b/f0.php", 1},
                                                {dir_.Sub("site/b") + " site/b/f1.php", 1}}));
  EXPECT_EQ(missing_, std::vector<std::string>{dir_.Sub("site/a")});
}

// Queued again once its walk has begun, a directory waits for the rewalk
// period and is walked then: what was moved into it meanwhile is not lost.
TEST_F(WalkQueueTest, DirectoryQueuedAgainAfterItsWalkIsHeldUntilThePeriodHasPassed) {
  makeFiles("site/kit", 1);
  queue_.Add(dir_.Sub("site/kit"));
  turnWhileDue();
  ASSERT_EQ(filesSeen(), 1u);

  dir_.Write("site/kit/late.php", "x");
  now_ += 300ms;
  queue_.Add(dir_.Sub("site/kit"));
  queue_.Add(dir_.Sub("site/kit"));
  EXPECT_EQ(turnWhileDue(), 0) << "walked again within the period";
  ASSERT_TRUE(queue_.NextTurn());
  EXPECT_EQ(*queue_.NextTurn() - now_, 700ms);

  // Another directory is not held by it.
  makeFiles("site/other", 1);
  queue_.Add(dir_.Sub("site/other"));
  turnWhileDue();
  EXPECT_EQ(walks_, (std::vector<std::string>{"site/kit", "site/other"}));

  now_ += 700ms;
  turnWhileDue();
  EXPECT_EQ(walks_, (std::vector<std::string>{"site/kit", "site/other", "site/kit"}));
  EXPECT_EQ(files_[dir_.Sub("site/kit") + " site/kit/late.php"], 1);
  EXPECT_EQ(files_[dir_.Sub("site/kit") + " site/kit/f0.php"], 2);
  EXPECT_FALSE(queue_.NextTurn());

  // Past the period a directory is walked again at once.
  now_ += 5s;
  queue_.Add(dir_.Sub("site/kit"));
  EXPECT_EQ(*queue_.NextTurn(), now_);
}

// A symbolic link queued as one to follow is walked through, apart from a
// walk of the same path that visits the link itself.
TEST_F(WalkQueueTest, LinkToFollowIsQueuedApartFromTheLinkItself) {
  makeFiles("www", 2);
  ASSERT_EQ(::symlink("www", dir_.Sub("public_html").c_str()), 0);
  queue_.Add(dir_.Sub("public_html"));
  turnWhileDue();
  EXPECT_EQ(filesSeen(), 0u);
  queue_.Add(dir_.Sub("public_html"), utils::RootLink::Followed);
  queue_.Add(dir_.Sub("public_html"), utils::RootLink::Followed);
  turnWhileDue();
  EXPECT_EQ(walks_, (std::vector<std::string>{"public_html", "public_html"}));
  EXPECT_EQ(files_, (std::map<std::string, int>{{dir_.Sub("public_html") + " public_html/f0.php", 1},
                                                {dir_.Sub("public_html") + " public_html/f1.php", 1}}));
}

// A walk queued again before it begins reports what either would, and
// belongs to the catch-up when either does: the catch-up is done once every
// walk of it has ended.
TEST_F(WalkQueueTest, WalkQueuedAgainTakesTheWiderReportAndTheCatchUp) {
  makeFiles("site/a", 1);
  makeFiles("site/b", 1);
  const common::WallTime early(std::chrono::seconds(100));
  const common::WallTime late(std::chrono::seconds(200));
  std::map<std::string, std::optional<common::WallTime>> reported;
  WalkQueue queue(
      [&](const QueuedWalk& walk, const std::string&, const utils::WalkEntry*, const common::Error*) {
        reported[rel(walk.root)] = walk.changedSince;
        return common::Status{};
      },
      [](const QueuedWalk&, const common::Status&) {}, {}, [this] { return now_; });
  queue.Add(QueuedWalk{dir_.Sub("site/a"), utils::RootLink::Visited, late, true});
  queue.Add(QueuedWalk{dir_.Sub("site/a"), utils::RootLink::Visited, early, false});
  queue.Add(QueuedWalk{dir_.Sub("site/b"), utils::RootLink::Visited, late, false});
  queue.Add(dir_.Sub("site/b"));  // all of it
  queue.Add(QueuedWalk{dir_.Sub("site/b"), utils::RootLink::Visited, early, true});
  EXPECT_EQ(queue.Pending(), 2u);
  EXPECT_EQ(queue.CatchUpPending(), 2u);
  while (queue.NextTurn()) queue.Turn();
  EXPECT_EQ(queue.CatchUpPending(), 0u);
  EXPECT_EQ(reported, (std::map<std::string, std::optional<common::WallTime>>{{"site/a", early}, {"site/b", std::nullopt}}));
}

class WalkQueueInSmallTurnsTest : public WalkQueueTest {
 protected:
  WalkQueueInSmallTurnsTest() : WalkQueueTest(WalkLimits{.visitsPerTurn = 100, .rewalkAfter = 1s}) {}
};

// A large tree is walked a turn at a time, each turn within its visits, and
// every file of it is met once; the walks queued behind it follow.
TEST_F(WalkQueueInSmallTurnsTest, LargeWalkIsSpreadOverTurnsAndNothingIsLost) {
  makeFiles("site/big", 450);
  makeFiles("site/big/sub", 120);
  makeFiles("site/next", 5);
  queue_.Add(dir_.Sub("site/big"));
  queue_.Add(dir_.Sub("site/next"));
  int turns = 0;
  while (queue_.NextTurn()) {
    const size_t before = visits_;
    queue_.Turn();
    EXPECT_LE(visits_ - before, 100u);
    ASSERT_LT(++turns, 100);
  }
  // 450 + 120 files, two directories, and the walk of next with its 5 files.
  EXPECT_EQ(visits_, 450u + 120u + 2u + 6u);
  EXPECT_EQ(turns, 6);
  EXPECT_EQ(files_.size(), 575u);
  EXPECT_EQ(filesSeen(), 575u);
  EXPECT_EQ(walks_, (std::vector<std::string>{"site/big", "site/next"}));
}

}  // namespace
}  // namespace watcher
