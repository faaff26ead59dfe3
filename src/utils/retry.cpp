/*
 * Loops sleep, attempt and a wait update whose first step sets initial and whose later steps add
 * step while below max.
 */
#include "utils/retry.h"

#include <thread>

namespace utils {

void SleepFor(std::chrono::nanoseconds wait) { std::this_thread::sleep_for(wait); }

void RetryExecute(std::chrono::nanoseconds initial, std::chrono::nanoseconds max, std::chrono::nanoseconds step,
                  const std::function<bool()>& attempt, const Sleeper& sleep) {
  std::chrono::nanoseconds wait{0};
  for (;;) {
    sleep(wait);
    if (attempt()) return;
    if (wait == std::chrono::nanoseconds::zero()) {
      wait = initial;
    } else if (wait < max) {
      wait += step;
    }
    // Also clamps the first wait: an initial above max starts at max.
    if (wait > max) wait = max;
  }
}

}  // namespace utils
