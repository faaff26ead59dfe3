#include "watcher/walk_queue.h"

#include <algorithm>
#include <utility>

namespace watcher {

WalkQueue::WalkQueue(Visitor visitor, Ended ended, WalkLimits limits, Now now)
    : visitor_(std::move(visitor)), ended_(std::move(ended)), limits_(limits), now_(std::move(now)) {}

std::string WalkQueue::keyOf(const std::string& path, utils::RootLink rootLink) {
  return (rootLink == utils::RootLink::Followed ? "F" : "V") + path;
}

void WalkQueue::Add(const std::string& path, utils::RootLink rootLink) {
  std::string key = keyOf(path, rootLink);
  if (!queued_.insert(key).second) return;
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
      queued_.erase(key);
      begun_[key] = now;
      begunInOrder_.emplace_back(now, key);
      walk_.emplace(key.substr(1), key.front() == 'F' ? utils::RootLink::Followed : utils::RootLink::Visited);
    }
    size_t visited = 0;
    const std::string& root = walk_->Root();
    const utils::WalkFunc visit = [&](const std::string& path, const utils::WalkEntry* entry,
                                      const common::Error* err) {
      ++visited;
      return visitor_(root, path, entry, err);
    };
    const bool ended = walk_->Step(visit, left);
    left -= std::min(left, visited);
    if (!ended) continue;
    const utils::SteppedWalk done = std::move(*walk_);
    walk_.reset();
    ended_(done.Root(), done.Result());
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
  timer.Reset(std::max(*next - now_(), common::Clock::duration::zero()));
}

}  // namespace watcher
