// The throttle shared by every walk of one inotify watcher: each directory
// visited adds its weight, and every time the sum passes 300 the walking task
// pauses, so that walking a large tree does not saturate the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace watcher {

class IoBalancer {
 public:
  static constexpr uint64_t kPeriod = 300;
  static constexpr std::chrono::milliseconds kPause{100};

  // The pause a walk owes for visiting one more directory of the given weight:
  // kPause when the running sum reaches kPeriod, else none.
  std::chrono::milliseconds Delay(uint64_t weight);

 private:
  std::mutex mu_;
  uint64_t counter_ = 0;  // always below kPeriod
};

}  // namespace watcher
