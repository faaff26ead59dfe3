/*
 * Tests the circuit breaker with a clock the test moves by hand. Three failures in a row open it,
 * and calls made while it is open are refused without running. Once the open time has passed, one
 * trial call runs alone in the half-open state, and its outcome either closes the breaker or opens
 * it again.
 */
#include "api/breaker.h"

#include <gtest/gtest.h>

namespace api {
namespace {

using namespace std::chrono_literals;

class BreakerTest : public testing::Test {
 protected:
  // Both helpers count runs_, so a test can check that a refused call never reached its function.
  common::Status Fails() {
    return breaker_.Execute([&]() -> common::Status {
      ++runs_;
      return common::Fail(common::Errorf("boom"));
    });
  }
  common::Status Succeeds() {
    return breaker_.Execute([&]() -> common::Status {
      ++runs_;
      return {};
    });
  }

  common::Clock::time_point now_ = common::Clock::now();
  // The breaker reads now_ through this lambda, so moving now_ forward passes time without any
  // waiting.
  CircuitBreaker breaker_{BreakerSettings{.name = "test", .openTime = 60s, .now = [this] { return now_; }}};
  int runs_ = 0;
};

TEST_F(BreakerTest, OpensAtTheThirdFailureInARow) {
  ASSERT_FALSE(Fails());
  ASSERT_FALSE(Fails());
  EXPECT_EQ(breaker_.State(), BreakerState::Closed);
  common::Status third = Fails();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "boom");
  EXPECT_EQ(breaker_.State(), BreakerState::Open);

  common::Status refused = Succeeds();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(common::Is(refused.error(), ErrOpenState));
  EXPECT_EQ(refused.error().Message(), "circuit breaker is open");
  // Only the three failing calls ran; the refused call did not.
  EXPECT_EQ(runs_, 3);
}

TEST_F(BreakerTest, ASuccessEndsTheRunOfFailures) {
  ASSERT_FALSE(Fails());
  ASSERT_FALSE(Fails());
  ASSERT_TRUE(Succeeds());
  ASSERT_FALSE(Fails());
  ASSERT_FALSE(Fails());
  EXPECT_EQ(breaker_.State(), BreakerState::Closed);
}

TEST_F(BreakerTest, HalfOpenAfterTheOpenTimeLetsOneTrialThrough) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Fails());
  // 59 seconds is still inside the 60-second open time.
  now_ += 59s;
  EXPECT_TRUE(common::Is(Succeeds().error(), ErrOpenState));
  // At exactly 60 seconds the breaker turns half-open.
  now_ += 1s;
  EXPECT_EQ(breaker_.State(), BreakerState::HalfOpen);

  // A second attempt while the trial runs is refused.
  common::Status nested = common::Fail(common::Errorf("not run"));
  // The outer call is the trial; the call nested inside it runs while the trial is still in
  // progress.
  ASSERT_TRUE(breaker_.Execute([&]() -> common::Status {
    nested = Succeeds();
    return {};
  }));
  ASSERT_FALSE(nested);
  EXPECT_TRUE(common::Is(nested.error(), ErrTooManyRequests));
  EXPECT_EQ(nested.error().Message(), "too many requests");
  // A successful trial closes the breaker.
  EXPECT_EQ(breaker_.State(), BreakerState::Closed);

  // Closed again with a fresh count: two failures do not open it.
  ASSERT_FALSE(Fails());
  ASSERT_FALSE(Fails());
  EXPECT_EQ(breaker_.State(), BreakerState::Closed);
}

TEST_F(BreakerTest, AFailedTrialOpensItAgain) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Fails());
  now_ += 60s;
  // After 60 seconds the trial runs, and its failure opens the breaker again.
  ASSERT_FALSE(Fails());
  EXPECT_EQ(breaker_.State(), BreakerState::Open);
  // The new open time counts from the failed trial: 30 seconds later calls are still refused, and
  // 60 seconds later they go through.
  now_ += 30s;
  EXPECT_TRUE(common::Is(Succeeds().error(), ErrOpenState));
  now_ += 30s;
  EXPECT_TRUE(Succeeds());
}

}  // namespace
}  // namespace api
