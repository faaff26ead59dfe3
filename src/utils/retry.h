// Retrying an operation until it succeeds, with a growing wait between tries.
#pragma once

#include <chrono>
#include <functional>

namespace utils {

using Sleeper = std::function<void(std::chrono::nanoseconds wait)>;

// Sleeps the calling thread; returns at once for a zero wait.
void SleepFor(std::chrono::nanoseconds wait);

// Runs attempt until it returns true. The first try runs at once; the wait
// before the next becomes initial, then grows by step while it is below max,
// and never exceeds max (60 s, 300 s, 60 s: 0, 60, 120, 180, 240, 300, 300, ...).
// sleep is called before every try, with 0 before the first. There is no limit
// on tries and no way to interrupt the loop: use it only where the process may
// wait for as long as it takes.
void RetryExecute(std::chrono::nanoseconds initial, std::chrono::nanoseconds max, std::chrono::nanoseconds step,
                  const std::function<bool()>& attempt, const Sleeper& sleep = SleepFor);

}  // namespace utils
