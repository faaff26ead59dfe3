/*
 * Checks IoBalancer's pacing: a fresh balancer is asked for one delay per visit, and the visits
 * that get a delay are collected for each weight and compared.
 */
#include "watcher/io_balancer.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace watcher {
namespace {

// The visits (1-based) among the first n that owe a pause.
std::vector<int> pausedVisits(uint64_t weight, int n) {
  IoBalancer balancer;
  std::vector<int> paused;
  for (int visit = 1; visit <= n; ++visit) {
    const auto delay = balancer.Delay(weight);
    if (delay.count() != 0) {
      EXPECT_EQ(delay, IoBalancer::kPause);
      paused.push_back(visit);
    }
  }
  return paused;
}

TEST(IoBalancer, PausesCountedByWeight) {
  EXPECT_TRUE(pausedVisits(0, 900).empty());
  EXPECT_EQ(pausedVisits(1, 900), (std::vector<int>{300, 600, 900}));
  EXPECT_EQ(pausedVisits(300, 900).size(), 900u);
  // Weight 1 pauses on every 300th visit and weight 150 on every second one. Weights 300 and the
  // largest uint64_t pause on every visit.
  EXPECT_EQ(pausedVisits(150, 6), (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(pausedVisits(std::numeric_limits<uint64_t>::max(), 5).size(), 5u);
}

}  // namespace
}  // namespace watcher
