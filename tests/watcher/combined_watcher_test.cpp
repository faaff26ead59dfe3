/*
 * Tests a watcher that starts several watchers, merges their event and error channels into one
 * pair and closes them all. Fakes built by Fakes write their Start and Close calls into one shared
 * CallLog, so each test can check the order of those calls across watchers. Combined hands the
 * fakes' ownership to NewCombinedWatcher but keeps raw pointers for scripting and counting. Reader
 * drains both merged channels on its own thread until both close. The last tests drive MergeEvents
 * and MergeErrors directly, with a Forwarders object counting and awaiting their forwarding tasks.
 */
#include "watcher/combined_watcher.h"


#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_watcher.h"

namespace watcher {
namespace {

using testing_support::CallLog;
using testing_support::FakeWatcher;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The start failure that one fake is scripted to return; the test checks that both its identity
// and its message come back from the combined Start.
inline constexpr common::Sentinel ErrTestStart{"no such device"};

// Reads both channels of a watcher in its own task until both are closed, as
// the scanner does.
class Reader {
 public:
  // task_ is declared after every other member, so the channels and result vectors already exist
  // when Run begins on the new thread.
  explicit Reader(Watcher& w) : events_(w.Events()), errors_(w.Errors()), task_([this] { Run(); }) {}
  // Joins when Finish was not reached, because destroying a joinable std::thread terminates the
  // process; this join still waits for both channels to close.
  ~Reader() {
    if (task_.joinable()) task_.join();
  }
  // Waits until both channels are closed.
  void Finish() { task_.join(); }
  std::vector<FileEvent> events;
  std::vector<std::string> errors;

 private:
  // A closed channel is swapped for a nil channel so the select stops picking it, while the loop
  // keeps waiting on the other one.
  void Run() {
    const common::Chan<FileEvent> noEvents = common::Chan<FileEvent>::Nil();
    const common::Chan<common::Error> noErrors = common::Chan<common::Error>::Nil();
    bool eventsOpen = true;
    bool errorsOpen = true;
    while (eventsOpen || errorsOpen) {
      common::Select()
          .Recv(eventsOpen ? events_ : noEvents,
                [&](std::optional<FileEvent> event) {
                  // An empty optional is the close signal; only real values are recorded.
                  if (!event) eventsOpen = false;
                  else events.push_back(std::move(*event));
                })
          .Recv(errorsOpen ? errors_ : noErrors,
                [&](std::optional<common::Error> error) {
                  if (!error) errorsOpen = false;
                  else errors.push_back(error->Message());
                })
          .Wait();
    }
  }
  common::Chan<FileEvent> events_;
  common::Chan<common::Error> errors_;
  std::thread task_;
};

// Builds the combined watcher and keeps a view of each fake it owns.
struct Combined {
  // Pointers are taken before each unique_ptr is moved; moving the unique_ptr leaves the object
  // where it is, so they stay valid while watcher owns the fakes.
  explicit Combined(std::vector<std::unique_ptr<FakeWatcher>> owned) {
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (auto& fake : owned) {
      fakes.push_back(fake.get());
      watchers.push_back(std::move(fake));
    }
    watcher = NewCombinedWatcher(std::move(watchers));
  }
  std::vector<FakeWatcher*> fakes;
  std::unique_ptr<CombinedWatcher> watcher;
};

// Every fake shares log and is named, so the calls read as "a.Start", "b.Close" in one order
// across all fakes.
std::vector<std::unique_ptr<FakeWatcher>> Fakes(CallLog& log, std::initializer_list<const char*> names) {
  std::vector<std::unique_ptr<FakeWatcher>> fakes;
  for (const char* name : names) fakes.push_back(std::make_unique<FakeWatcher>(name, &log));
  return fakes;
}

// Never blocks: Default runs when nothing is ready. A pending event is consumed and counts as
// open; only an empty receive counts as closed.
bool IsClosed(const common::Chan<FileEvent>& events) {
  bool closed = false;
  common::Select().Recv(events, [&](std::optional<FileEvent> e) { closed = !e; }).Default([] {}).Wait();
  return closed;
}

// With no watchers, Start and Close succeed and both merged channels are already ended.
TEST(CombinedWatcher, WithoutWatchersStartsAndClosesAtOnce) {
  CombinedWatcher w({});
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(w.Events().Recv(), std::nullopt);
  EXPECT_FALSE(w.Errors().Recv().has_value());
}

TEST(CombinedWatcher, ForwardsEventsAndErrorsUnchanged) {
  CallLog log;
  auto owned = Fakes(log, {"a", "b"});
  FileInfo info;
  info.CtimNano = 42;
  FileHeader header;
  header.Bytes[0] = '#';
  header.Size = 1;
  owned[0]->ScriptEvent("/a/1");
  owned[0]->ScriptEvent(FileEvent{"/a/2", info, header, {}});
  owned[0]->ScriptEvent("/a/3");
  owned[0]->ScriptError(common::Error::New("a failed once"));
  owned[1]->ScriptEvent("/b/1");
  owned[1]->ScriptEvent("/b/2");
  owned[1]->ScriptError(common::Error::New("b failed once"));
  Combined c(std::move(owned));
  Reader reader(*c.watcher);
  ASSERT_TRUE(c.watcher->Start());
  // Close could otherwise run before the fakes have handed over their scripted items, and the
  // assertions below would see fewer of them.
  for (FakeWatcher* fake : c.fakes) fake->WaitScriptDelivered();
  ASSERT_TRUE(c.watcher->Close());
  reader.Finish();

  std::vector<std::string> fromA, fromB;
  // Path[1] is the letter after the leading slash, so "/a/2" goes to fromA and "/b/1" to fromB.
  for (const FileEvent& event : reader.events) (event.Path[1] == 'a' ? fromA : fromB).push_back(event.Path);
  EXPECT_THAT(fromA, ElementsAre("/a/1", "/a/2", "/a/3"));  // each watcher's order is kept
  EXPECT_THAT(fromB, ElementsAre("/b/1", "/b/2"));
  EXPECT_THAT(reader.errors, UnorderedElementsAre("a failed once", "b failed once"));
  for (const FileEvent& event : reader.events) {
    if (event.Path != "/a/2") {
      // Only "/a/2" was scripted with a FileInfo and a header; the paths scripted alone carry no
      // header.
      EXPECT_FALSE(event.Header);
      continue;
    }
    ASSERT_TRUE(event.FileInfo);
    EXPECT_EQ(event.FileInfo->CtimNano, 42);
    ASSERT_TRUE(event.Header);
    EXPECT_EQ(event.Header->View(), "#");
  }
  EXPECT_THAT(log.Calls(), ElementsAre("a.Start", "b.Start", "a.Close", "b.Close"));
}

TEST(CombinedWatcher, StartFailureClosesOnlyThoseStartedBefore) {
  CallLog log;
  auto owned = Fakes(log, {"a", "b", "c"});
  // Nothing reads these events, so the failing Start and the closes that follow it must not wait
  // on the consumer.
  for (int i = 0; i < 3; ++i) owned[0]->ScriptEvent("/a/" + std::to_string(i));  // nobody reads them
  owned[1]->FailStart(ErrTestStart);
  Combined c(std::move(owned));
  common::Status started = c.watcher->Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(common::Is(started.error(), ErrTestStart));
  EXPECT_EQ(started.error().Message(), "no such device");
  // b's Start failed, so only a, which started before it, is closed; c is never started.
  EXPECT_THAT(log.Calls(), ElementsAre("a.Start", "b.Start", "a.Close"));
  EXPECT_EQ(c.fakes[2]->StartCalls(), 0);

  // The owner releases the rest with Close; nothing is closed twice.
  ASSERT_TRUE(c.watcher->Close());
  EXPECT_THAT(log.Calls(), ElementsAre("a.Start", "b.Start", "a.Close", "b.Close", "c.Close"));
  for (FakeWatcher* fake : c.fakes) EXPECT_EQ(fake->CloseCalls(), 1);
  EXPECT_TRUE(IsClosed(c.watcher->Events()));
  EXPECT_FALSE(c.watcher->Errors().Recv().has_value());
}

// Close goes on after a and c both fail, returns the last failure (c's), and still closes the
// merged channels, which lets reader.Finish return.
TEST(CombinedWatcher, CloseReturnsLastFailureAndStillEndsTheStreams) {
  CallLog log;
  auto owned = Fakes(log, {"a", "b", "c"});
  owned[0]->FailClose(common::Error::New("close a failed"));
  owned[2]->FailClose(common::Error::New("close c failed"));
  owned[1]->ScriptEvent("/b/1");
  Combined c(std::move(owned));
  Reader reader(*c.watcher);
  ASSERT_TRUE(c.watcher->Start());
  c.fakes[1]->WaitScriptDelivered();
  common::Status closed = c.watcher->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "close c failed");
  EXPECT_THAT(log.Calls(), ElementsAre("a.Start", "b.Start", "c.Start", "a.Close", "b.Close", "c.Close"));
  reader.Finish();  // both merged channels were closed
  ASSERT_EQ(reader.events.size(), 1u);
  EXPECT_EQ(reader.events[0].Path, "/b/1");
}

// A second Close makes no further calls: each fake is closed exactly once, even though Start never
// ran.
TEST(CombinedWatcher, CloseWithoutStartAndSecondClose) {
  CallLog log;
  Combined c(Fakes(log, {"a", "b"}));
  ASSERT_TRUE(c.watcher->Close());
  ASSERT_TRUE(c.watcher->Close());
  EXPECT_THAT(log.Calls(), ElementsAre("a.Close", "b.Close"));
  EXPECT_TRUE(IsClosed(c.watcher->Events()));
}

// Destroying a started watcher without Close still closes both fakes, although the scripted events
// and error were never read.
TEST(CombinedWatcher, DroppedWithoutCloseReleasesItsWatchers) {
  CallLog log;
  {
    auto owned = Fakes(log, {"a", "b"});
    owned[0]->ScriptEvent("/a/1");
    owned[0]->ScriptEvent("/a/2");
    owned[1]->ScriptError(common::Error::New("b"));
    Combined c(std::move(owned));
    ASSERT_TRUE(c.watcher->Start());
  }  // nobody read anything: the destructor drops it and must not hang
  EXPECT_THAT(log.Calls(), ElementsAre("a.Start", "b.Start", "a.Close", "b.Close"));
}

TEST(MergeEvents, CountsForwardersAndLeavesTheOutputOpen) {
  Forwarders forwarders;
  common::Chan<FileEvent> first, second;
  common::Chan<FileEvent> merged = MergeEvents(forwarders, {first, second});
  EXPECT_EQ(forwarders.Running(), 2u);
  // The sends run on their own thread so this thread can take the merged values at the same time.
  std::thread sender([&] {
    EXPECT_EQ(first.Send(FileEvent{"/1", {}, {}, {}}), common::ChanStatus::Ok);
    EXPECT_EQ(second.Send(FileEvent{"/2", {}, {}, {}}), common::ChanStatus::Ok);
    first.Close();
    second.Close();
  });
  std::optional<FileEvent> one = merged.Recv();
  std::optional<FileEvent> two = merged.Recv();
  sender.join();
  forwarders.Wait();
  EXPECT_EQ(forwarders.Running(), 0u);
  ASSERT_TRUE(one && two);
  EXPECT_THAT((std::vector<std::string>{one->Path, two->Path}), UnorderedElementsAre("/1", "/2"));
  // Closing both inputs ended the forwarders but left the merged channel open.
  EXPECT_FALSE(IsClosed(merged));  // its owner closes it
}

// The inputs' seen marks become one: the earliest of each input's latest,
// among the inputs that send marks, passed on only when it moves on.
TEST(MergeEvents, MarksAreMergedIntoTheEarliestOfTheInputsLatest) {
  Forwarders forwarders;
  common::Chan<FileEvent> first, second, unmarked;
  common::Chan<FileEvent> merged = MergeEvents(forwarders, {first, second, unmarked});
  const auto at = [](int seconds) { return common::WallTime(std::chrono::seconds(seconds)); };
  std::vector<std::optional<common::WallTime>> out;
  // The 50 ms timer lets a dropped mark pass with nothing recorded, so out holds only what the
  // merge passed on.
  const auto send = [&](const common::Chan<FileEvent>& input, FileEvent event) {
    EXPECT_EQ(input.Send(std::move(event)), common::ChanStatus::Ok);
    // Each value goes through before the next is sent: the forwarders are free to race otherwise.
    common::Timer settle(std::chrono::milliseconds(50));
    common::Select()
        .Recv(merged, [&](std::optional<FileEvent> value) { out.push_back(value ? value->SeenBefore : std::nullopt); })
        .OnTimer(settle, [] {})
        .Wait();
  };
  send(unmarked, FileEvent{"/u", {}, {}, {}});
  send(first, FileEvent::SeenMark(at(10)));
  send(second, FileEvent::SeenMark(at(5)));   // earlier than what was passed on: dropped
  send(second, FileEvent::SeenMark(at(20)));  // the first holds it at 10: dropped
  send(first, FileEvent::SeenMark(at(30)));
  // Worked through: the unmarked event passes as nullopt; first at 10 gives latest {10}, earliest
  // 10, passed; second at 5 gives earliest 5, below 10, dropped; second at 20 gives {10, 20},
  // earliest still 10, dropped; first at 30 gives {30, 20}, earliest 20, passed.
  EXPECT_EQ(out, (std::vector<std::optional<common::WallTime>>{std::nullopt, at(10), at(20)}));
  for (const common::Chan<FileEvent>& input : {first, second, unmarked}) input.Close();
  forwarders.Wait();
}

TEST(MergeErrors, DiscardDropsWhatArrives) {
  Forwarders forwarders;
  common::Chan<common::Error> input;
  common::Chan<common::Unit> discard;
  common::Chan<common::Error> merged = MergeErrors(forwarders, {input}, discard);
  // With discard closed before any error arrives, the forwarder drops what it receives, so both
  // sends complete although nobody reads merged.
  discard.Close();
  // Delivered to the forwarder although nobody reads the merged channel.
  EXPECT_EQ(input.Send(common::Error::New("x")), common::ChanStatus::Ok);
  EXPECT_EQ(input.Send(common::Error::New("y")), common::ChanStatus::Ok);
  input.Close();
  forwarders.Wait();
  merged.Close();
  EXPECT_FALSE(merged.Recv().has_value());
}

}  // namespace
}  // namespace watcher
