// The marks a back-end puts in its stream of events (FileEvent::SeenMark).
// Each worker that takes a kernel instance's values tells how far it has
// come once it has handled and sent what it took: every change the kernel
// queued before the moment its instance last found the queue empty, when it
// has taken every value that holds them. The back-end's mark is the earliest
// of its workers' and of the floors of what is still owed (a catch-up, the
// first walk, directories checked at intervals), sent whenever it moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "common/wall_time.h"
#include "kernmon/instance_reader.h"

namespace watcher {

// Safe from any task.
class SeenMarks {
 public:
  explicit SeenMarks(size_t workers) : reached_(workers) {}

  // Worker `worker` has taken `taken` values from its instance, handled them
  // and sent what they gave, and holds nothing back (no walk, no decision
  // pending): it has come as far as the instance's drained moment tells.
  void Reached(size_t worker, uint64_t taken, const kernmon::InstanceReader::Drained& drained);
  // The mark to send now, given the floors of what is owed (absent ones are
  // owed nothing), when it moved on since the last one given; none else.
  std::optional<common::WallTime> Next(std::initializer_list<std::optional<common::WallTime>> floors);

 private:
  std::mutex mu_;
  std::vector<std::optional<common::WallTime>> reached_;
  std::optional<common::WallTime> given_;
};

}  // namespace watcher
