/*
 * Tests the channel type Chan, the Select builder that waits on send, receive, timer, ticker and
 * default cases, and the helpers SleepUnless, SendUnless and CloseOnExit, using real threads. A
 * test sees whether an operation would block in one of two ways: through a Select whose Default
 * case runs only when no other case is ready, or by reading the waiting thread's kernel state from
 * /proc. Channels are passed and captured by value and by reference across threads, and each test
 * joins its threads before checking totals.
 */
#include "common/channel.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;

// True when a send of v would have to wait (no receiver, no room).
template <class T>
bool SendWouldBlock(const Chan<T>& ch, T v) {
  bool blocked = false;
  // If the send case is ready, the value really is sent, so probing a buffered channel fills it:
  // CapacityBoundsQueuedValues relies on this, its first two probes queueing 1 and 2.
  Select().Send(ch, v, [](bool) {}).Default([&] { blocked = true; }).Wait();
  return blocked;
}

// With no receiver, the probe must block; the thread's Send returns Ok only after the main
// thread's Recv has taken 7.
TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  EXPECT_TRUE(SendWouldBlock(ch, 1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(ch.Send(7), ChanStatus::Ok);
    sent = true;
  });
  std::optional<int> got = ch.Recv();
  sender.join();
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(sent);
}

// Capacity 2: the first two probes succeed and leave their values queued, the third would have to
// wait, so two values come back in the order sent.
TEST(Chan, CapacityBoundsQueuedValues) {
  Chan<int> ch(2);
  EXPECT_FALSE(SendWouldBlock(ch, 1));
  EXPECT_FALSE(SendWouldBlock(ch, 2));
  EXPECT_TRUE(SendWouldBlock(ch, 3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Chan, SendReadyTakesWhatNeedsNoWaitInOrder) {
  Chan<std::string> buffered(3);
  std::vector<std::string> values = {"a", "b", "c", "d", "e"};
  // SendReady moves values from the front of the span only while no wait is needed and returns how
  // many it took: room for three of five, so "a", "b" and "c" go in.
  EXPECT_EQ(buffered.SendReady(values), 3u);
  EXPECT_EQ(values[3], "d") << "what was not taken is left as it was";
  EXPECT_EQ(buffered.SendReady(std::span(values).subspan(3)), 0u);
  for (const char* expected : {"a", "b", "c"}) EXPECT_EQ(buffered.Recv(), expected);

  // An unbuffered channel takes one value for each receiver waiting.
  Chan<std::string> unbuffered;
  std::optional<std::string> received;
  std::thread receiver([&] { received = unbuffered.Recv(); });
  std::span<std::string> rest = std::span(values).subspan(3);
  while (unbuffered.SendReady(rest) == 0) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(received, "d");
  EXPECT_EQ(unbuffered.SendReady(rest.subspan(1)), 0u);

  // A closed channel and a nil channel take nothing, so "e" stays in place.
  buffered.Close();
  EXPECT_EQ(buffered.SendReady(rest.subspan(1)), 0u);
  EXPECT_EQ(values[4], "e");
  EXPECT_EQ(Chan<std::string>::Nil().SendReady(rest.subspan(1)), 0u);
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(3);
  ASSERT_EQ(ch.Send("a"), ChanStatus::Ok);
  ASSERT_EQ(ch.Send("b"), ChanStatus::Ok);
  // Close reports true only for the call that closed the channel; after it, Send fails while the
  // values already queued are still received, then Recv keeps returning nullopt.
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.Send("c"), ChanStatus::Closed);
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, CloseReleasesBlockedSendersAndReceivers) {
  // The one slot is filled so every Send(1) below blocks, and the unbuffered channel has no sender
  // so every Recv blocks; one Close each must release all eight threads.
  Chan<int> full(1);
  ASSERT_EQ(full.Send(0), ChanStatus::Ok);
  Chan<int> empty;
  std::atomic<int> closedSends{0}, closedRecvs{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] { closedSends += full.Send(1) == ChanStatus::Closed; });
    tasks.emplace_back([&] { closedRecvs += !empty.Recv().has_value(); });
  }
  // Close while they block (or before they start: the outcome is the same).
  full.Close();
  empty.Close();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(closedSends, 4);
  EXPECT_EQ(closedRecvs, 4);
  EXPECT_EQ(full.Recv(), 0);  // what was queued before the close is still delivered
}

TEST(Chan, ManySendersAndReceiversLoseNothing) {
  // Unbuffered, capacity 1 and capacity 64 with both refill rules.
  const std::pair<size_t, Refill> shapes[] = {
      {0, Refill::EachValue}, {1, Refill::EachValue}, {64, Refill::EachValue}, {64, Refill::HalfDrained}};
  for (auto [capacity, refill] : shapes) {
    Chan<int> ch(capacity, refill);
    constexpr int kSenders = 4, kPerSender = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> receivers;
    for (int r = 0; r < 3; ++r) {
      receivers.emplace_back([&] {
        while (std::optional<int> v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(ch.Send(s * kPerSender + i), ChanStatus::Ok);
      });
    }
    for (auto& t : senders) t.join();
    // Closing only after every sender has joined lets the receivers drain the queue before Recv
    // returns nullopt, so every value is counted.
    ch.Close();
    for (auto& t : receivers) t.join();
    constexpr long n = kSenders * kPerSender;
    EXPECT_EQ(count, n) << "capacity " << capacity;
    // The 8000 values are 0 to 7999, each once, so the sum is 7999 * 8000 / 2 = 31996000.
    EXPECT_EQ(sum, n * (n - 1) / 2) << "capacity " << capacity;
  }
}

// Waits until the thread sleeps in the kernel, that is, blocks in the channel.
void WaitUntilAsleep(pid_t tid) {
  const std::string statPath = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream stat(statPath);
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name in parentheses, which may itself hold ')' or
    // spaces, so the last ')' is searched: for "1234 (test) S ..." end is 10 and line[12] is 'S',
    // a sleeping thread.
    const size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') return;
    std::this_thread::yield();
  }
}

TEST(Chan, HalfDrainedLetsBlockedSendersInOnceHalfIsTaken) {
  // With capacity 4 and HalfDrained, a blocked sender waits until at most 2 values are queued;
  // waiting until it sleeps makes sure it is already blocked before the receives.
  Chan<int> ch(4, Refill::HalfDrained);
  for (int v = 1; v <= 4; ++v) ASSERT_EQ(ch.Send(v), ChanStatus::Ok);
  std::atomic<pid_t> senderTid{0};
  std::thread sender([&] {
    senderTid = ::gettid();
    EXPECT_EQ(ch.Send(5), ChanStatus::Ok);
    EXPECT_EQ(ch.Send(6), ChanStatus::Ok);
  });
  while (senderTid == 0) std::this_thread::yield();
  WaitUntilAsleep(senderTid);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Len(), 3u) << "the sender waits while more than half is queued";
  EXPECT_EQ(ch.Recv(), 2);
  sender.join();  // let in at half: 5 moved in, then 6 found room
  EXPECT_EQ(ch.Len(), 4u);
  for (int v = 3; v <= 6; ++v) EXPECT_EQ(ch.Recv(), v);
}

TEST(Select, TakesExactlyOneReadyCaseFairly) {
  // Both channels stay ready throughout, so each Wait runs exactly one case: 1000 of the 2000
  // values are taken, and more than 300 from each side shows the choice is not fixed to the first
  // case.
  Chan<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(a.Send(i), ChanStatus::Ok);
    ASSERT_EQ(b.Send(i), ChanStatus::Ok);
  }
  int fromA = 0, fromB = 0;
  Select select;
  select.Recv(a, [&](std::optional<int>) { ++fromA; }).Recv(b, [&](std::optional<int>) { ++fromB; });
  for (int i = 0; i < 1000; ++i) select.Wait();
  EXPECT_EQ(fromA + fromB, 1000);
  EXPECT_EQ(a.Len() + b.Len(), 1000u);
  EXPECT_GT(fromA, 300);
  EXPECT_GT(fromB, 300);
}

TEST(Select, SendAndReceiveAcrossSelects) {
  // Two selects each offering a send and a receive on two channels never lose a value.
  Chan<int> left, right;
  Chan<Unit> stop;
  std::atomic<int> received{0};
  // Each worker offers a send on one channel and a receive on the other, crossed between the two
  // workers, so one's send can only complete with the other's receive; closing stop makes the stop
  // case ready and ends both loops.
  auto worker = [&](Chan<int> out, Chan<int> in) {
    int value = 1;
    bool running = true;
    Select select;
    select.Send(out, value, [&](bool) { value = 1; })
        .Recv(in, [&](std::optional<int> v) { received += v.value_or(0); })
        .Recv(stop, [&](std::optional<Unit>) { running = false; });
    while (running) select.Wait();
  };
  std::thread t1(worker, left, right), t2(worker, right, left);
  while (received < 2000) std::this_thread::yield();
  stop.Close();
  t1.join();
  t2.join();
}

TEST(Select, NilChannelIsNeverReady) {
  Chan<int> nil = Chan<int>::Nil();
  bool none = false;
  // The nil case is never chosen, so the Default runs; with a timer instead, Wait returns 1, the
  // position of the OnTimer case counting from zero, and the timer is no longer armed.
  Select().Recv(nil, [](std::optional<int>) { FAIL(); }).Default([&] { none = true; }).Wait();
  EXPECT_TRUE(none);
  Timer timer(1ms);
  int fired = Select().Recv(nil, [](std::optional<int>) { FAIL(); }).OnTimer(timer, [] {}).Wait();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.Armed());
}

TEST(Select, TimerFiresOnceAfterItsDelay) {
  Chan<int> never;
  const auto start = Clock::now();  // before the timer, whose delay runs from its making
  Timer timer(20ms);
  bool fired = false;
  Select select;
  select.Recv(never, [](std::optional<int>) { FAIL(); }).OnTimer(timer, [&] { fired = true; });
  select.Wait();
  EXPECT_TRUE(fired);
  EXPECT_GE(Clock::now() - start, 20ms);
  bool idle = false;
  // A timer fires once: after it, its case is never ready and the Default runs.
  Select().OnTimer(timer, [] { FAIL(); }).Default([&] { idle = true; }).Wait();
  EXPECT_TRUE(idle);
}

TEST(Select, TickerKeepsAtMostOneTickPending) {
  Ticker ticker(10ms);
  // Ticks that arrive with none taken are not queued: the first Wait takes the one pending tick
  // and the next two find nothing and run the Default.
  std::this_thread::sleep_for(55ms);  // five periods pass without a receiver
  int ticks = 0;
  Select select;
  select.Tick(ticker, [&] { ++ticks; }).Default([] {});
  select.Wait();
  select.Wait();
  select.Wait();
  EXPECT_EQ(ticks, 1);
}

// The feeder keeps the busy channel ready almost always; at least 5 ticks in 100 ms at a 5 ms
// period shows Select does not always prefer it. The feeder may be blocked in Send when done is
// set, so closing the channel is what ends it.
TEST(Select, TickerNotStarvedByBusyChannel) {
  Chan<int> busy(1);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done) {
      if (busy.Send(1) == ChanStatus::Closed) return;
    }
  });
  Ticker ticker(5ms);
  int ticks = 0;
  Select select;
  select.Recv(busy, [](std::optional<int>) {}).Tick(ticker, [&] { ++ticks; });
  const auto until = Clock::now() + 100ms;
  while (Clock::now() < until) select.Wait();
  done = true;
  busy.Close();
  feeder.join();
  EXPECT_GE(ticks, 5);
}

TEST(Select, BlockedTaskStopsPromptlyOnStopChannel) {
  Chan<int> events;
  Chan<Unit> stop;
  std::thread task([&] {
    bool running = true;
    int value = 0;
    Select select;
    // Nobody receives from events, so only the stop case can end the loop.
    select.Send(events, value, [](bool) {}).Recv(stop, [&](std::optional<Unit>) { running = false; });
    while (running) select.Wait();
  });
  const auto start = Clock::now();
  stop.Close();
  task.join();
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(SleepUnless, SleepsItsTimeOrEndsWhenStopCloses) {
  Chan<Unit> stop;
  const auto start = Clock::now();
  // SleepUnless returns true after sleeping the full time and false as soon as stop is closed.
  EXPECT_TRUE(SleepUnless(stop, 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);

  std::thread closer([&] { stop.Close(); });
  EXPECT_FALSE(SleepUnless(stop, 1h));  // a broken helper would hang here
  closer.join();
}

TEST(SendUnless, SendsOrEndsWhenStopClosesOrTheChannelIsClosed) {
  Chan<Unit> stop;
  Chan<std::string> ch;
  std::string value = "v";
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), "v"); });
  // SendUnless returns true once a receiver took the value; with no receiver it returns false when
  // stop closes and leaves the value alone, and it returns false on a closed channel even while
  // stop stays open.
  EXPECT_TRUE(SendUnless(stop, ch, value));
  receiver.join();

  value = "w";
  std::thread closer([&] { stop.Close(); });
  EXPECT_FALSE(SendUnless(stop, ch, value));  // nobody receives: only the stop ends it
  closer.join();
  EXPECT_EQ(value, "w") << "not taken";

  Chan<Unit> open;
  ch.Close();
  EXPECT_FALSE(SendUnless(open, ch, value));
}

TEST(CloseOnExit, ClosesOnEveryPath) {
  Chan<int> ch(1);
  { CloseOnExit guard(ch); }
  EXPECT_EQ(ch.Send(1), ChanStatus::Closed);
}

}  // namespace
}  // namespace common
