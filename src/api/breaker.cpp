/*
 * Implements the breaker's state machine under one mutex. Execute admits an attempt under the
 * lock, runs it without the lock, and then record counts its result against the generation in
 * which it was admitted. No timer drives the breaker: refresh turns an expired open state into
 * half-open lazily, on each State, Execute and record call. enter resets every counter and
 * advances the generation on each change of state.
 */
#include "api/breaker.h"

namespace api {

CircuitBreaker::CircuitBreaker(BreakerSettings settings) : settings_(std::move(settings)) {}

BreakerState CircuitBreaker::State() {
  std::lock_guard lock(m_);
  refresh(settings_.now());
  return state_;
}

void CircuitBreaker::refresh(common::Clock::time_point now) {
  if (state_ == BreakerState::Open && now >= openUntil_) enter(BreakerState::HalfOpen, now);
}

void CircuitBreaker::enter(BreakerState state, common::Clock::time_point now) {
  state_ = state;
  // A new generation makes record drop the results of attempts that were admitted before this
  // change.
  ++generation_;
  requests_ = consecutiveFailures_ = consecutiveSuccesses_ = 0;
  if (state == BreakerState::Open) openUntil_ = now + settings_.openTime;
}

void CircuitBreaker::record(uint64_t generation, bool success) {
  std::lock_guard lock(m_);
  const common::Clock::time_point now = settings_.now();
  refresh(now);
  // The state changed while the attempt ran: its result belongs to a past
  // state and counts for nothing.
  if (generation != generation_) return;
  if (success) {
    consecutiveFailures_ = 0;
    ++consecutiveSuccesses_;
    if (state_ == BreakerState::HalfOpen && consecutiveSuccesses_ >= settings_.maxRequests) {
      enter(BreakerState::Closed, now);
    }
    return;
  }
  consecutiveSuccesses_ = 0;
  ++consecutiveFailures_;
  if (state_ == BreakerState::HalfOpen ||
      (state_ == BreakerState::Closed && consecutiveFailures_ >= settings_.tripAfter)) {
    enter(BreakerState::Open, now);
  }
}

common::Status CircuitBreaker::Execute(const std::function<common::Status()>& attempt) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(m_);
    refresh(settings_.now());
    if (state_ == BreakerState::Open) return common::Fail(ErrOpenState);
    // While half-open, at most maxRequests attempts are admitted per generation. With the default
    // of 1, a second caller gets ErrTooManyRequests until the first result is recorded.
    if (state_ == BreakerState::HalfOpen && requests_ >= settings_.maxRequests) {
      return common::Fail(ErrTooManyRequests);
    }
    ++requests_;
    generation = generation_;
  }
  common::Status result = attempt();
  record(generation, result.has_value());
  return result;
}

}  // namespace api
