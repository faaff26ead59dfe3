/*
 * Tests FdPoller, which waits on a watched descriptor (here the read end of a pipe) and can also
 * be woken from elsewhere. Wait yields true only when the watched descriptor is readable or hung
 * up, and false for a wake-up or a timeout. Errors come back as a failed Result rather than as
 * false. Wake keeps succeeding however many wake-ups are pending, and Close leaves the watched
 * descriptor alone.
 */
#include "kernmon/inotify_poller.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kernmon {
namespace {

class FdPollerTest : public ::testing::Test {
 protected:
  // If either step fails, the fatal assertion ends SetUp and gtest skips the test body.
  void SetUp() override {
    auto pipe = common::MakePipe();
    ASSERT_TRUE(pipe);
    watched_ = std::move(*pipe);
    auto poller = NewFdPoller(watched_.read.Get());
    ASSERT_TRUE(poller) << poller.error().Message();
    poller_ = std::move(*poller);
  }
  // Declared before poller_, so it is destroyed after it: the watched descriptor stays open while
  // the poller is torn down.
  common::Pipe watched_;
  FdPoller poller_;
};

TEST_F(FdPollerTest, ReadyWhenTheWatchedDescriptorIsReadable) {
  ASSERT_EQ(::write(watched_.write.Get(), "x", 1), 1);
  auto ready = poller_.Wait();
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_TRUE(*ready);
}

TEST_F(FdPollerTest, WakeUpIsNotReadinessAndIsDrained) {
  // Two wake-ups are pending before a single Wait.
  ASSERT_TRUE(poller_.Wake());
  ASSERT_TRUE(poller_.Wake());
  auto woken = poller_.Wait();
  ASSERT_TRUE(woken) << woken.error().Message();
  EXPECT_FALSE(*woken);
  // Both pending wake-ups went with the one Wait: the next Wait sees only the data.
  ASSERT_EQ(::write(watched_.write.Get(), "x", 1), 1);
  auto ready = poller_.Wait();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
}

TEST_F(FdPollerTest, TimeOutIsNotReadiness) {
  // With nothing written, a 1 ms wait ends as a successful false, not an error.
  auto timedOut = poller_.Wait(std::chrono::milliseconds(1));
  ASSERT_TRUE(timedOut) << timedOut.error().Message();
  EXPECT_FALSE(*timedOut);
  ASSERT_EQ(::write(watched_.write.Get(), "x", 1), 1);
  auto ready = poller_.Wait(std::chrono::milliseconds(1000));
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
}

TEST_F(FdPollerTest, WakeOnAFullPipeSucceeds) {
  // A pipe holds 64 KiB by default; the surplus wake-ups find it full.
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(poller_.Wake()) << i;
  // Even with the wake-ups far past the pipe's capacity, Wait reports a wake-up, not readiness.
  auto woken = poller_.Wait();
  ASSERT_TRUE(woken);
  EXPECT_FALSE(*woken);
}

TEST_F(FdPollerTest, HangUpOfTheWatchedDescriptorIsReadiness) {
  // Closing the only write end makes the read end report hang-up, which Wait counts as ready, so
  // the caller reads end of file instead of blocking.
  watched_.write.Reset();
  auto ready = poller_.Wait();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
}

TEST_F(FdPollerTest, CloseLeavesTheWatchedDescriptorOpen) {
  EXPECT_TRUE(poller_.Close());
  // A second Close also succeeds. The write below would fail on a pipe with no reader, so its
  // success shows the read end is still open.
  EXPECT_TRUE(poller_.Close());
  EXPECT_EQ(::write(watched_.write.Get(), "x", 1), 1);
}

}  // namespace
}  // namespace kernmon
