// The stamp of the last moment watched: what it holds, how it is written,
// and from which moment a start's first walk reports changes.
#include "scanner/watch_stamp.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace scanner {
namespace {

using namespace std::chrono_literals;

TEST(WatchStamp, WrittenWholeAndPrivateAndReadBackToTheNanosecond) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("seen-before");
  const common::WallTime seen = common::WallTime(1765990800s + 123456789ns);
  ASSERT_TRUE(WriteWatchStamp(seen, path));
  EXPECT_EQ(testing_support::TempDir::Read(path), "1765990800.123456789\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The file type bits are masked off, so only the permission bits are compared: owner read and
  // write, nothing else.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadWatchStamp(path), seen);
  ASSERT_TRUE(WriteWatchStamp(seen + 5s, path));  // over the old one
  EXPECT_EQ(ReadWatchStamp(path), seen + 5s);
  // After two writes the stamp is the only entry in the directory, so writing leaves no side file
  // behind.
  EXPECT_EQ(testing_support::TempDir::List(dir.Path()), std::vector<std::string>{"seen-before"});
}

TEST(WatchStamp, AnythingElseIsNoStamp) {
  testing_support::TempDir dir;
  // A missing file reads as no stamp, the same result as bad content.
  EXPECT_FALSE(ReadWatchStamp(dir.Sub("missing")));
  // Each of these is rejected: empty text, non-digits, no fraction, a fraction shorter than nine
  // digits, a negative value, trailing junk, and seconds too large to hold.
  for (const char* content : {"", "soon\n", "1765990800\n", "1765990800.1\n", "-5.000000000\n", "12.000000000x\n",
                              "99999999999999999999.000000000\n"}) {
    dir.Write("seen-before", content);
    EXPECT_FALSE(ReadWatchStamp(dir.Sub("seen-before"))) << content;
  }
  // A 100-digit seconds field is rejected even with a well-formed fraction.
  dir.Write("long", std::string(100, '1') + ".000000000\n");
  EXPECT_FALSE(ReadWatchStamp(dir.Sub("long")));
}

TEST(WatchStamp, TheFirstWalkReportsFromTheStampWithinTheLongestDowntime) {
  const common::WallTime now = common::WallTime(1765990800s);
  const common::Error missing = common::Error::New("open /var/lib/velmo-realtime-av/seen-before: no such file");
  // Each case gives a stamp result, the expected start of reporting and a fragment of the
  // explanation. Only a readable stamp within the limit moves since earlier than now.
  const struct {
    common::Result<common::WallTime> stamp;
    common::WallTime since;
    std::string said;
  } cases[] = {
      {now - 90s, now - 90s, "the first walk reports the files changed since "},
      {common::Fail(missing), now, "this start only: no stamp of the last moment watched (open "},
      {now - 25h, now, "is more than 24 h ago (catch_up.max_downtime); a full scan finds what changed meanwhile"},
      {now + 1h, now, "lies ahead (the clock was set back)"},
  };
  for (const auto& c : cases) {
    // The third argument is the longest downtime. For example, a stamp 25 h old exceeds 24 h, so
    // since falls back to now and the text names the limit.
    const ChangesToReport changes = ChangesSinceStamp(c.stamp, now, 24h);
    EXPECT_EQ(changes.since, c.since) << c.said;
    EXPECT_NE(changes.why.find(c.said), std::string::npos) << changes.why;
  }
  // The limit is printed in its own unit: with a 90 min limit, a stamp 2 h old is reported as
  // "more than 90 min ago".
  EXPECT_NE(ChangesSinceStamp(now - 2h, now, 90min).why.find("more than 90 min ago"), std::string::npos);
}

}  // namespace
}  // namespace scanner
