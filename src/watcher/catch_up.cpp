/*
 * Keeps, under one mutex, the moments owed, running and of the first walk, plus the last walk's
 * start, end and length. BeginIfDue moves the owed moment to running once Due allows; End and
 * FirstWalkEnded record the timing from which Due spaces the next.
 */
#include "watcher/catch_up.h"

#include <algorithm>

#include "logging/logging.h"

namespace watcher {

bool ChangedSince(const struct stat& status, common::WallTime since) {
  // With the 2 s margin, a since of 100 s accepts change times from 98 s on.
  return common::ChangeTimeOf(status) >= since - kTimestampMargin;
}

void CatchUpSchedule::Owe(common::WallTime since) {
  std::lock_guard lock(mu_);
  owed_ = common::Earliest(owed_, since);
}

std::optional<common::Clock::time_point> CatchUpSchedule::Due() const {
  std::lock_guard lock(mu_);
  // The first walk reports what it meets from its moment on: a catch-up owed
  // meanwhile follows it.
  if (!owed_ || running_ || firstWalk_) return std::nullopt;
  if (!lastBegan_) return now_();
  // E.g. last began at 0 s and ended at 30 s, taking 30 s: due at max(10, 60) = 60 s.
  return std::max(*lastBegan_ + kSpacing, lastEnded_ + lastTook_);
}

std::optional<common::WallTime> CatchUpSchedule::BeginIfDue(WatchProgress& progress) {
  // Due takes the mutex itself, so it is asked before the lock here.
  const std::optional<common::Clock::time_point> due = Due();
  const common::Clock::time_point now = now_();
  if (!due || *due > now) return std::nullopt;
  std::lock_guard lock(mu_);
  // Moving owed into running empties owed, so an overflow during this walk owes a fresh catch-up
  // from its own moment.
  running_ = std::exchange(owed_, std::nullopt);
  lastBegan_ = now;
  progress.CatchUpBegan();
  return running_;
}

void CatchUpSchedule::End(const CatchUpFound& found, WatchProgress& progress) {
  const common::Clock::time_point now = now_();
  {
    std::lock_guard lock(mu_);
    running_.reset();
    lastEnded_ = now;
    lastTook_ = lastBegan_ ? now - *lastBegan_ : common::Clock::duration::zero();
  }
  progress.CatchUpEnded();
  logging::Infof("catch-up after a queue overflow: {} changed files found in {} directories in {:.1f} s", found.files,
                 found.directories, std::chrono::duration<double>(lastTook_).count());
}

void CatchUpSchedule::FirstWalkBegins(common::WallTime since) {
  std::lock_guard lock(mu_);
  firstWalk_ = since;
  lastBegan_ = now_();
}

void CatchUpSchedule::FirstWalkEnded() {
  const common::Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  firstWalk_.reset();
  lastEnded_ = now;
  lastTook_ = lastBegan_ ? now - *lastBegan_ : common::Clock::duration::zero();
}

std::optional<common::WallTime> CatchUpSchedule::Floor() const {
  std::lock_guard lock(mu_);
  return common::Earliest(common::Earliest(owed_, running_), firstWalk_);
}

}  // namespace watcher
