// The walks of directories that appear in a watched tree (moved in, made,
// mounted), queued for the task that handles the back-end's events and walked
// in turns between its reads. A customer who renames a directory back and
// forth thousands of times a second then costs at most one walk of it per
// flush period under each name it takes, and the events of other customers
// wait for at most one turn, never for a backlog of walks:
//
// - A directory queued again before its walk has begun is walked once, under
//   the path it was queued by, and only if something still stands there
//   when its walk begins (the visitor then sees its status or its absence).
// - A directory queued again after its walk has begun is walked again, but
//   not before the rewalk period has passed since that walk began: what it
//   holds reaches the scanner once a flush at most, and nothing is lost,
//   only held until the next flush.
// - A turn visits at most visitsPerTurn paths: a large walk is stopped and
//   taken on from there at the next turn (one walk is under way at a time,
//   so the queue holds the descriptors of one walk at most).
//
// A walk may report every matching file it meets (a directory that
// appeared) or only those changed since a moment (a catch-up, which belongs
// to the back-end's catch-up under way).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/channel.h"
#include "common/error.h"
#include "common/wall_time.h"
#include "utils/walk.h"

namespace watcher {

struct QueuedWalk {
  std::string root;
  utils::RootLink rootLink = utils::RootLink::Visited;  // how a root that is a symbolic link is taken
  std::optional<common::WallTime> changedSince;       // only files changed since then; none: all
  bool catchUp = false;                               // part of the catch-up under way
};

struct WalkLimits {
  // Paths visited in one turn, the walk of a directory of files being one
  // status query each: a few milliseconds of the task's time.
  size_t visitsPerTurn = 1024;
  // How long after its walk began a directory waits before it is walked
  // again: the scanner's flush period, so that a file is sent once a flush.
  common::Clock::duration rewalkAfter = std::chrono::seconds(1);
};

class WalkQueue {
 public:
  // Called for every path of a walk, as utils::Walk calls its visitor, with
  // the walk it belongs to.
  using Visitor = std::function<common::Status(const QueuedWalk& walk, const std::string& path,
                                               const utils::WalkEntry* entry, const common::Error* err)>;
  // Called when a walk has ended, with its outcome.
  using Ended = std::function<void(const QueuedWalk& walk, const common::Status& result)>;
  using Now = std::function<common::Clock::time_point()>;

  explicit WalkQueue(Visitor visitor, Ended ended, WalkLimits limits = {}, Now now = common::Clock::now);

  // Queues a walk of path, unless one is queued already; rootLink says how a
  // root that is a symbolic link is taken. The two kinds of walk of one path
  // are queued and held apart. A walk queued again before it begins reports
  // what either would (all files, or the changes since the earlier moment)
  // and belongs to the catch-up when either does.
  void Add(const std::string& path, utils::RootLink rootLink = utils::RootLink::Visited);
  void Add(QueuedWalk walk);
  // Walks the walk under way on, then the walks due in the order they were
  // queued, for at most visitsPerTurn visits in all.
  void Turn();
  // When a turn has work: now when a walk is under way or due, else when the
  // first held one falls due; none when nothing is queued.
  std::optional<common::Clock::time_point> NextTurn() const;
  // Arms timer for the next turn, or stops it when nothing is queued.
  void ArmTimer(common::Timer& timer) const;
  // Walks queued, held or under way.
  size_t Pending() const { return queued_.size() + (walk_ ? 1 : 0); }
  // Those of them that belong to the catch-up.
  size_t CatchUpPending() const { return catchUps_ + (walk_ && current_.catchUp ? 1 : 0); }

 private:
  // A walk as the queue keys it: the root link mode, then the path.
  static std::string keyOf(const std::string& path, utils::RootLink rootLink);
  void forgetOldWalks(common::Clock::time_point now);

  const Visitor visitor_;
  const Ended ended_;
  const WalkLimits limits_;
  const Now now_;

  // Walks by key.
  std::unordered_map<std::string, QueuedWalk> queued_;  // due or held
  size_t catchUps_ = 0;                                 // of queued_
  std::deque<std::string> due_;             // in the order queued
  std::multimap<common::Clock::time_point, std::string> held_;  // by when they fall due
  // When each directory's last walk began, within the rewalk period; oldest first.
  std::unordered_map<std::string, common::Clock::time_point> begun_;
  std::deque<std::pair<common::Clock::time_point, std::string>> begunInOrder_;
  std::optional<utils::SteppedWalk> walk_;
  QueuedWalk current_;  // the one under way
};

}  // namespace watcher
