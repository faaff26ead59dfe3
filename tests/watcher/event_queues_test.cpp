// The longer kernel queues of the daemon's own instances: how long, and that
// the host's limit stands raised only while they are made.
#include "watcher/event_queues.h"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace watcher {
namespace {

TEST(QueuedEventsWanted, SixteenTimesTheDefaultWithinAHundredthOfMemoryAt512BytesAnEvent) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  EXPECT_EQ(QueuedEventsWanted(24 * kGiB), 262144);
  EXPECT_EQ(QueuedEventsWanted(2 * kGiB), 41943);
  EXPECT_EQ(QueuedEventsWanted(512 * 1024 * 1024), 16384);
  EXPECT_EQ(QueuedEventsWanted(0), 16384);
}

// The daemon's instances are made under the raised limit, which is put back
// at once: the host's other users keep the operator's.
TEST(WithQueuedEventsRaised, TheLimitIsRaisedOnlyWhileTheInstancesAreMade) {
  testing_support::TempDir dir;
  const struct {
    std::string host;
    std::string duringMake;
    int64_t made;
  } cases[] = {{"16384\n", "262144", 262144}, {"524288", "524288", 524288}};
  for (const auto& c : cases) {
    dir.Write("max_queued_events", c.host);
    const std::string path = dir.Sub("max_queued_events");
    std::string seen;
    common::Result<QueuedEventsRaise> raised =
        WithQueuedEventsRaised(262144, [&] { seen = testing_support::TempDir::Read(path); }, path);
    ASSERT_TRUE(raised) << raised.error().Message();
    EXPECT_EQ(seen, c.duringMake);
    EXPECT_EQ(raised->made, c.made);
    EXPECT_EQ(raised->host, std::stoll(c.host));
    EXPECT_EQ(std::stoll(testing_support::TempDir::Read(path)), raised->host) << "put back";
  }
  bool made = false;
  common::Result<QueuedEventsRaise> refused = WithQueuedEventsRaised(262144, [&] { made = true; }, dir.Sub("missing/x"));
  EXPECT_FALSE(refused);
  EXPECT_TRUE(made) << "the instances are made all the same";
}

}  // namespace
}  // namespace watcher
