/*
 * Queues directory walks keyed by link mode and path, and merges any repeat of a walk that has not
 * yet begun. A path whose last walk began within rewalkAfter is held until that period ends. Turn
 * first moves held walks that fell due, then steps the single SteppedWalk under way, starting due
 * walks in order, until visitsPerTurn visits are spent. NextTurn and ArmTimer tell the owner when
 * to call Turn again.
 */
#include "watcher/walk_queue.h"

#include <algorithm>
#include <utility>

namespace watcher {

WalkQueue::WalkQueue(Visitor visitor, Ended ended, WalkLimits limits, Now now)
    : visitor_(std::move(visitor)), ended_(std::move(ended)), limits_(limits), now_(std::move(now)) {}

std::string WalkQueue::keyOf(const std::string& path, utils::RootLink rootLink) {
  // Example: "/srv/a" gives "F/srv/a" when followed and "V/srv/a" when visited, so the two modes
  // never merge.
  return (rootLink == utils::RootLink::Followed ? "F" : "V") + path;
}

void WalkQueue::Add(const std::string& path, utils::RootLink rootLink) {
  Add(QueuedWalk{path, rootLink, std::nullopt, false});
}

void WalkQueue::Add(QueuedWalk walk) {
  std::string key = keyOf(walk.root, walk.rootLink);
  if (auto queued = queued_.find(key); queued != queued_.end()) {
    QueuedWalk& waiting = queued->second;
    // An absent changedSince means all files, so it wins; otherwise the earlier moment covers both
    // walks.
    if (!waiting.changedSince || !walk.changedSince) {
      waiting.changedSince.reset();
    } else {
      waiting.changedSince = std::min(*waiting.changedSince, *walk.changedSince);
    }
    if (walk.catchUp && !waiting.catchUp) {
      waiting.catchUp = true;
      ++catchUps_;
    }
    return;
  }
  if (walk.catchUp) ++catchUps_;
  queued_.emplace(key, std::move(walk));
  if (auto begun = begun_.find(key); begun != begun_.end()) {
    const common::Clock::time_point due = begun->second + limits_.rewalkAfter;
    if (due > now_()) {
      held_.emplace(due, std::move(key));
      return;
    }
  }
  due_.push_back(std::move(key));
}

void WalkQueue::forgetOldWalks(common::Clock::time_point now) {
  // Entries expire in the order their walks began, so the loop stops at the first one still within
  // the period.
  while (!begunInOrder_.empty() && begunInOrder_.front().first + limits_.rewalkAfter <= now) {
    auto& [when, key] = begunInOrder_.front();
    // A later walk of the same directory has its own place further on.
    if (auto begun = begun_.find(key); begun != begun_.end() && begun->second == when) begun_.erase(begun);
    begunInOrder_.pop_front();
  }
}

void WalkQueue::Turn() {
  const common::Clock::time_point now = now_();
  forgetOldWalks(now);
  for (auto held = held_.begin(); held != held_.end() && held->first <= now; held = held_.erase(held)) {
    due_.push_back(std::move(held->second));
  }
  size_t left = limits_.visitsPerTurn;
  while (left > 0) {
    if (!walk_) {
      if (due_.empty()) return;
      std::string key = std::move(due_.front());
      due_.pop_front();
      auto queued = queued_.find(key);
      // Every key in due_ has its entry in queued_: a key is pushed only after its emplace, and
      // only this line erases it.
      current_ = std::move(queued->second);
      queued_.erase(queued);
      if (current_.catchUp) --catchUps_;
      begun_[key] = now;
      begunInOrder_.emplace_back(now, key);
      walk_.emplace(current_.root, current_.rootLink);
    }
    size_t visited = 0;
    const utils::WalkFunc visit = [&](const std::string& path, const utils::WalkEntry* entry,
                                      const common::Error* err) {
      ++visited;
      return visitor_(current_, path, entry, err);
    };
    const bool ended = walk_->Step(visit, left);
    // The min keeps left from wrapping below zero should a step visit more paths than it was
    // allowed.
    left -= std::min(left, visited);
    if (!ended) continue;
    const common::Status result = walk_->Result();
    walk_.reset();
    // walk_ and current_ are cleared before ended_ runs, so Pending and CatchUpPending no longer
    // count this walk inside the callback.
    const QueuedWalk done = std::exchange(current_, QueuedWalk{});
    ended_(done, result);
  }
}

std::optional<common::Clock::time_point> WalkQueue::NextTurn() const {
  if (walk_ || !due_.empty()) return now_();
  if (held_.empty()) return std::nullopt;
  return held_.begin()->first;
}

void WalkQueue::ArmTimer(common::Timer& timer) const {
  const std::optional<common::Clock::time_point> next = NextTurn();
  if (!next) {
    timer.Stop();
    return;
  }
  // A due time already past arms the timer with zero.
  timer.Reset(std::max(*next - now_(), common::Clock::duration::zero()));
}

}  // namespace watcher
