/*
 * Tests the fanotify watcher's helpers that choose which mounts to mark, read the mark refresh
 * period and mark mounts. findMatchingMountPoints takes literal path prefixes and a mount table.
 * filterMountPoints applies a Config's watched patterns and its admin ignore rule to a parsed
 * mount table. mountWatchTimeout reads an environment variable. markMountPoints runs a
 * caller-supplied add function over each mount and logs what happens. Most tests are tables of
 * cases checked in a loop, and LogLines captures the log lines written at a given level.
 */
#include "watcher/fanotify_watcher.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_lines.h"
#include "patterns/matchers.h"
#include "proc/mount_monitor.h"
#include "proc/mountinfo.h"
#include "watcher/config.h"

namespace watcher {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

using Paths = std::vector<std::string>;

// For each prefix the result holds the longest mount that contains it by whole path components,
// then every mount below it, in table order; "/home/username" is neither for "/home/user".
TEST(FindMatchingMountPoints, ContainingMountThenEveryMountBelow) {
  struct Case {
    Paths prefixes;
    Paths mounts;
    Paths want;
  };
  // The table is in sorted order, so the expected output for "/" is the whole table in the same
  // order.
  const Paths table = {"/", "/home", "/home/user/data", "/var"};
  const Case cases[] = {
      {{"/home/user"}, table, {"/home", "/home/user/data"}},
      {{"/home/user/"}, table, {"/home", "/home/user/data"}},
      {{"/"}, table, table},
      {{""}, table, table},  // an empty prefix is the root
      {{"/var/www"}, table, {"/var"}},
      {{"/srv"}, table, {"/"}},
      {{"/home/user"}, {"/", "/home/username", "/home/user"}, {"/home/user"}},
      {{"/home/user"}, {"/", "/home/username"}, {"/"}},
      {{"/home/user/"}, {"/home/user/data"}, {"/home/user/data"}},  // no mount holds the prefix itself
      {{"/home/a", "/home/b"}, {"/", "/home"}, {"/home", "/home"}},
      {{}, table, {}},
      // Literal prefixes compare exactly, whatever shell pattern bytes they hold.
      {{"/srv/site?"}, {"/", "/srv/sites"}, {"/"}},
      {{"/srv/a*"}, {"/", "/srv/ab", "/srv/a*/x"}, {"/", "/srv/a*/x"}},
      {{"/srv/a[1]"}, {"/", "/srv/a1", "/srv/a[1]"}, {"/srv/a[1]"}},
      {{"/srv/[x"}, {"/", "/srv/[x/y"}, {"/", "/srv/[x/y"}},
      {{"/srv/a\\b"}, {"/", "/srv/ab", "/srv/a\\b"}, {"/srv/a\\b"}},
  };
  // A failure prints the case's prefixes and mounts, because the loop alone would not show which
  // case failed.
  for (const Case& c : cases) {
    EXPECT_THAT(findMatchingMountPoints(c.prefixes, c.mounts), ElementsAreArray(c.want))
        << testing::PrintToString(c.prefixes) << " in " << testing::PrintToString(c.mounts);
  }
}

// The second "/home" of equal length is neither chosen as the holder nor reported as a mount below
// it.
TEST(FindMatchingMountPoints, FirstOfEqualLengthHoldsThePrefix) {
  // A mount point stacked twice appears twice in the table.
  EXPECT_THAT(findMatchingMountPoints({"/home/x"}, {"/", "/home", "/home"}), ElementsAre("/home"));
}

// A hosting server's table: the accounts' home on its own disk, a backup
// mount the administrator ignores, a site mounted on a path with a blank.
constexpr char kHostingTable[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "24 22 8:17 / /home rw,relatime shared:2 - xfs /dev/sdb1 rw\n"
    "25 24 8:33 / /home/backup rw,relatime shared:3 - xfs /dev/sdc1 rw\n"
    "26 24 8:49 / /home/alice/public_html/my\\040site rw shared:4 - ext4 /dev/sdd1 rw\n"
    "27 22 8:65 / /home2 rw shared:5 - ext4 /dev/sde1 rw\n"
    "28 22 8:81 / /var rw shared:6 - ext4 /dev/sdf1 rw\n";

// Each test needs its own watched globs, while every config shares an empty admin watch list and
// an admin ignore rule for "^/home/backup"; EXPECT is used because gtest's ASSERT macros only
// compile in functions returning void.
Config hostingConfig(const Paths& watched) {
  Config config;
  config.WatchedInternal = std::make_shared<const patterns::GlobTreeMatcher>(patterns::NewGlobTreeMatcher(watched));
  config.WatchedAdmin = std::make_shared<const patterns::GlobTreeMatcher>();
  common::Result<std::vector<patterns::RegexpMatcher>> ignored = patterns::ToRegexpMatchers({"^/home/backup"});
  EXPECT_TRUE(ignored);
  config.IgnoredAdmin = std::make_shared<const patterns::RegexpMatcher>(std::move(ignored->front()));
  return config;
}

// The table writes a blank in a mount point as \040, so decoding makes "my site" comparable to the
// plain paths the cases expect.
Paths tableMounts(std::string_view table) {
  common::Result<std::vector<proc::MountInfo>> parsed = proc::ParseMountInfo(table);
  EXPECT_TRUE(parsed) << parsed.error().Message();
  Paths mounts = proc::MountPoints(*parsed);
  for (std::string& mount : mounts) mount = proc::DecodeMountPoint(mount);
  return mounts;
}

TEST(FilterMountPoints, ChoosesFromAMountTable) {
  struct Case {
    Paths watched;
    std::optional<Paths> prefixes;  // the configuration's own when absent
    Paths want;
  };
  // "/home2/" yields only "/home2", so a prefix of "/home" is not taken as holding "/home2";
  // "/home/backup" never appears, whatever the prefix.
  const Case cases[] = {
      // An ignored mount is never marked, even below a prefix.
      {{"/home/*/public_html/"}, std::nullopt, {"/home", "/home/alice/public_html/my site"}},
      {{"/home/alice/"}, std::nullopt, {"/home", "/home/alice/public_html/my site"}},
      {{"/home2/"}, std::nullopt, {"/home2"}},
      {{"/var/www/", "/var/lib/"}, std::nullopt, {"/var"}},  // chosen twice, marked once
      {{"/"}, std::nullopt, {"/", "/proc", "/home", "/home/alice/public_html/my site", "/home2", "/var"}},
      {{"/home/*/public_html/"}, Paths{}, {}},
      // The root mount, on the way to everything watched, holds any other prefix.
      {{"/home/*/public_html/"}, Paths{"/srv"}, {"/"}},
  };
  for (const Case& c : cases) {
    const Config config = hostingConfig(c.watched);
    Paths prefixes;
    // Cases that give prefixes test the mount choice alone, without the prefixes the config
    // derives from its globs.
    if (c.prefixes) {
      prefixes = *c.prefixes;
    } else {
      // If the config cannot derive literal prefixes, ASSERT_TRUE ends this test.
      common::Result<Paths> own = config.LiteralPrefixes();
      ASSERT_TRUE(own);
      prefixes = *own;
    }
    EXPECT_THAT(filterMountPoints(config, prefixes, tableMounts(kHostingTable)), ElementsAreArray(c.want))
        << testing::PrintToString(c.watched);
  }
}

// The variable is cleared after each test so that one value cannot leak into later tests in the
// same process.
class MountWatchTimeoutTest : public testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kMountWatchTimeoutVariable); }
};

// Unset, empty and non-numeric values fall back to 300000 ms with no log. Zero, negatives and
// anything above 4611686018427 also fall back and log one line. So 4611686018427 is the largest
// accepted value, and one more is rejected.
TEST_F(MountWatchTimeoutTest, ReadsMillisecondsAndFallsBackToFiveMinutes) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    milliseconds want;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, milliseconds(300'000), false},
      {"", milliseconds(300'000), false},
      {"soon", milliseconds(300'000), false},
      {"60000", milliseconds(60'000), false},
      {"1", milliseconds(1), false},
      {"4611686018427", milliseconds(4'611'686'018'427), false},  // half the clock's range
      {"0", milliseconds(300'000), true},
      {"-5", milliseconds(300'000), true},
      {"4611686018428", milliseconds(300'000), true},
      {"9223372036854775807", milliseconds(300'000), true},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv(kMountWatchTimeoutVariable, c.value->c_str(), 1);
    } else {
      ::unsetenv(kMountWatchTimeoutVariable);
    }
    // A new capture for each case means each case checks only its own log lines.
    LogLines log(logging::Level::Info);
    EXPECT_EQ(mountWatchTimeout(), c.want) << c.value.value_or("(unset)");
    if (c.logged) {
      // The message quotes the raw value as set, for example "MOUNT_WATCH_TIMEOUT=-5 is not a
      // usable ... using 300000 ms".
      EXPECT_THAT(log.Lines(), ElementsAre("MOUNT_WATCH_TIMEOUT=" + *c.value +
                                           " is not a usable refresh period of the mount marks; using 300000 ms"));
    } else {
      EXPECT_THAT(log.Lines(), IsEmpty());
    }
  }
}

// ENOENT counts as a success and is logged at trace level as watching, while any other error is
// logged as a failure; "/denied" failing alone adds no summary line.
TEST(MarkMountPoints, VanishedMountsCountAsMarked) {
  LogLines log(logging::Level::Trace);
  const std::map<std::string, int> failures = {{"/gone", ENOENT}, {"/denied", EACCES}};
  markMountPoints(
      [&](const std::string& mount) -> common::Status {
        if (auto it = failures.find(mount); it != failures.end()) return common::Fail(common::Error::FromErrno(it->second));
        return {};
      },
      {"/", "/gone", "/denied"});
  EXPECT_THAT(log.Lines(), ElementsAre("fanotify: watching /", "fanotify: watching /gone",
                                       "fw.watcher.Add(/denied) failed: permission denied"));
}

// A summary line follows the per-mount failures only when every add call fails.
TEST(MarkMountPoints, EveryMarkFailingIsLoggedOnce) {
  LogLines log(logging::Level::Trace);
  markMountPoints([](const std::string&) -> common::Status { return common::Fail(common::Error::FromErrno(EIO)); },
                  {"/home", "/var"});
  EXPECT_THAT(log.Lines(), ElementsAre("fw.watcher.Add(/home) failed: input/output error",
                                       "fw.watcher.Add(/var) failed: input/output error",
                                       "all kernmon.FanotifyWatcher.Add calls failed"));
}

// With no mounts, no call fails, so neither a failure nor the summary is logged.
TEST(MarkMountPoints, NothingToMarkSaysNothing) {
  LogLines log(logging::Level::Trace);
  markMountPoints([](const std::string&) -> common::Status { return common::Fail(common::Error::FromErrno(EIO)); }, {});
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace watcher
