/*
 * Tests signal handling: BlockSignals blocks signals for the process, SignalNotifier forwards
 * blocked signals into a channel without ever waiting when the channel is full, and IgnoreSignals
 * ignores signals in this process while a command started by RunCommand still gets the default
 * action back.
 */
#include "common/signals.h"

#include <signal.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "common/command.h"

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
  // With the only slot taken, the forwarder has nowhere to put SIGUSR1 and drops it, so only 0
  // comes back.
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

TEST(IgnoreSignals, AnIgnoredSignalEndsNothingAndACommandGetsTheDefaultBack) {
  // Ignored here, so the kill below ends nothing; the shell then kills itself with the same signal
  // and dies of it, showing the child got the default action back.
  const int signal = SIGRTMIN + 5;  // ends a process by default
  ASSERT_TRUE(IgnoreSignals(std::vector<int>{signal}));
  ASSERT_EQ(::kill(::getpid(), signal), 0);
  Result<CommandOutput> ran = RunCommand({.program = "/bin/sh", .args = {"-c", fmt::format("kill -{} $$", signal)}});
  ASSERT_FALSE(ran);
  const ExitError* exit = As<ExitError>(ran.error());
  ASSERT_NE(exit, nullptr) << ran.error().Message();
  EXPECT_EQ(exit->signal, signal);
  // Restores the default action for later tests; signal 0 is invalid, so IgnoreSignals reports
  // failure.
  ASSERT_NE(::signal(signal, SIG_DFL), SIG_ERR);
  EXPECT_FALSE(IgnoreSignals(std::vector<int>{0}));
}

TEST(SignalNotifier, RejectsAnInvalidSignal) {
  // Signal 0 is rejected with EINVAL.
  Result<std::unique_ptr<SignalNotifier>> notifier = SignalNotifier::Start({0}, Chan<int>(1));
  ASSERT_FALSE(notifier);
  EXPECT_TRUE(IsErrno(notifier.error(), EINVAL));
}

}  // namespace
}  // namespace common
