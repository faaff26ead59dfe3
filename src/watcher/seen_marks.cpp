#include "watcher/seen_marks.h"

#include <algorithm>

namespace watcher {

void SeenMarks::Reached(size_t worker, uint64_t taken, const kernmon::InstanceReader::Drained& drained) {
  // Values handed over since the moment was told may hold events from before it.
  if (taken < drained.handOvers) return;
  std::lock_guard lock(mu_);
  std::optional<common::WallTime>& reached = reached_[worker];
  if (!reached || *reached < drained.before) reached = drained.before;
}

std::optional<common::WallTime> SeenMarks::Next(std::initializer_list<std::optional<common::WallTime>> floors) {
  std::lock_guard lock(mu_);
  std::optional<common::WallTime> mark;
  for (const std::optional<common::WallTime>& reached : reached_) {
    if (!reached) return std::nullopt;  // a worker that has told nothing yet
    mark = common::Earliest(mark, reached);
  }
  for (const std::optional<common::WallTime>& floor : floors) {
    mark = common::Earliest(mark, floor);
  }
  if (!mark || (given_ && *mark <= *given_)) return std::nullopt;
  given_ = mark;
  return mark;
}

}  // namespace watcher
