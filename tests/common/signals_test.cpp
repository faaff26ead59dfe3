#include "common/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(SignalNotifier, ForwardsABlockedSignalSentToTheProcess) {
  // Blocked before any thread starts, as a program does in main.
  ASSERT_TRUE(BlockSignals({SIGUSR1, SIGUSR2}));
  Chan<int> signals(1);
  Result<std::unique_ptr<SignalNotifier>> notifier = SignalNotifier::Start({SIGUSR1, SIGUSR2}, signals);
  ASSERT_TRUE(notifier) << notifier.error().Message();
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  EXPECT_EQ(signals.Recv(), SIGUSR2);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_EQ(signals.Recv(), SIGUSR1);
}

TEST(SignalNotifier, DropsASignalWhileTheChannelIsFullAndStopsWhenDestroyed) {
  ASSERT_TRUE(BlockSignals({SIGUSR1}));
  Chan<int> signals(1);
  ASSERT_EQ(signals.Send(0), ChanStatus::Ok);  // full: nothing the forwarder offers is taken
  {
    Result<std::unique_ptr<SignalNotifier>> notifier = SignalNotifier::Start({SIGUSR1}, signals);
    ASSERT_TRUE(notifier) << notifier.error().Message();
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    // The forwarder never waits on the channel, so its destruction returns.
  }
  EXPECT_EQ(signals.Recv(), 0);
  EXPECT_EQ(signals.Len(), 0u);
}

TEST(SignalNotifier, RejectsAnInvalidSignal) {
  Result<std::unique_ptr<SignalNotifier>> notifier = SignalNotifier::Start({0}, Chan<int>(1));
  ASSERT_FALSE(notifier);
  EXPECT_TRUE(IsErrno(notifier.error(), EINVAL));
}

}  // namespace
}  // namespace common
