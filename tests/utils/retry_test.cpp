/*
 * Checks RetryExecute, which calls an attempt until it returns true and waits before each try. The
 * first wait is zero, the second is the initial wait, and each later wait grows by step up to max;
 * an initial wait above max is cut to max. A sleeper callback records the waits, so nothing
 * sleeps.
 */
#include "utils/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace utils {
namespace {

using std::chrono::seconds;

// The waits before each try when attempt succeeds on try number `succeedOn`.
std::vector<seconds> Waits(seconds initial, seconds max, seconds step, int succeedOn) {
  std::vector<seconds> waits;
  int tries = 0;
  // The attempt counts its calls and succeeds on the succeedOn-th; the sleeper stores each wait in
  // whole seconds.
  RetryExecute(
      initial, max, step, [&] { return ++tries == succeedOn; },
      [&](std::chrono::nanoseconds wait) { waits.push_back(std::chrono::duration_cast<seconds>(wait)); });
  // RetryExecute stops right after the first success.
  EXPECT_EQ(tries, succeedOn);
  return waits;
}

TEST(RetryExecute, WaitGrowsByStepUpToMax) {
  const struct {
    seconds initial, max, step;
    int succeedOn;
    std::vector<int> waits;
  } cases[] = {
      {seconds(60), seconds(300), seconds(60), 1, {0}},
      {seconds(60), seconds(300), seconds(60), 8, {0, 60, 120, 180, 240, 300, 300, 300}},
      {seconds(60), seconds(100), seconds(60), 4, {0, 60, 100, 100}},  // capped, not overshooting
      {seconds(500), seconds(300), seconds(60), 3, {0, 300, 300}},     // initial above max
  };
  for (const auto& c : cases) {
    std::vector<seconds> want;
    for (int w : c.waits) want.emplace_back(w);
    EXPECT_EQ(Waits(c.initial, c.max, c.step, c.succeedOn), want) << c.succeedOn;
  }
}

// With no sleeper passed, zero waits return at once, so three tries finish without blocking.
TEST(RetryExecute, DefaultSleeperReturnsAtOnceForZero) {
  int tries = 0;
  RetryExecute(seconds(0), seconds(0), seconds(0), [&] { return ++tries == 3; });
  EXPECT_EQ(tries, 3);
}

}  // namespace
}  // namespace utils
