// A circuit breaker: after a run of failed attempts it refuses further
// attempts at once for an open time, then lets a trial attempt through
// (half-open) and closes again when that succeeds.
//
//   closed    -> open       when tripAfter attempts in a row have failed
//   open      -> half-open  once openTime has passed since it opened
//   half-open -> closed     after maxRequests successes
//   half-open -> open       after a failure
//
// Counts are not cleared on a timer: only a change of state clears them, and
// in the closed state any success ends the run of failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/channel.h"
#include "common/error.h"

namespace api {

inline constexpr common::Sentinel ErrOpenState{"circuit breaker is open"};
inline constexpr common::Sentinel ErrTooManyRequests{"too many requests"};

enum class BreakerState { Closed, HalfOpen, Open };

struct BreakerSettings {
  std::string name;
  uint32_t maxRequests = 1;  // attempts let through at once while half-open
  std::chrono::nanoseconds openTime = std::chrono::seconds(60);
  uint32_t tripAfter = 3;  // consecutive failed attempts that open the breaker
  std::function<common::Clock::time_point()> now = [] { return common::Clock::now(); };
};

class CircuitBreaker {
 public:
  explicit CircuitBreaker(BreakerSettings settings);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Runs attempt when the breaker lets it through and counts its result;
  // otherwise gives ErrOpenState (open) or ErrTooManyRequests (half-open with
  // its trial attempts under way) without running it. Safe from several
  // tasks; attempts run outside the breaker's lock.
  common::Status Execute(const std::function<common::Status()>& attempt);

  BreakerState State();
  const std::string& Name() const { return settings_.name; }

 private:
  // Under the lock: moves an open breaker whose time is up to half-open.
  void refresh(common::Clock::time_point now);
  void enter(BreakerState state, common::Clock::time_point now);
  void record(uint64_t generation, bool success);

  const BreakerSettings settings_;
  std::mutex m_;  // guards everything below
  BreakerState state_ = BreakerState::Closed;
  uint64_t generation_ = 0;  // advanced by every change of state
  uint32_t requests_ = 0;
  uint32_t consecutiveFailures_ = 0;
  uint32_t consecutiveSuccesses_ = 0;
  common::Clock::time_point openUntil_;
};

}  // namespace api
