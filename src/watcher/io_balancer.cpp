#include "watcher/io_balancer.h"

namespace watcher {

std::chrono::milliseconds IoBalancer::Delay(uint64_t weight) {
  std::lock_guard lock(mu_);
  // counter_ + weight may not fit in 64 bits; the remainder is the same either way.
  const bool reached = weight >= kPeriod - counter_;
  counter_ = (counter_ + weight % kPeriod) % kPeriod;
  return reached ? kPause : std::chrono::milliseconds::zero();
}

}  // namespace watcher
