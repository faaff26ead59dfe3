/*
 * Tests NewMountPoints, which compares an earlier mount table with a later one, and
 * DecodeMountPoint, which undoes the kernel's octal escapes in mount point names.
 */
#include "proc/mount_monitor.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace proc {
namespace {

// Only the identifier and the mount point are set; the other fields keep their defaults.
MountInfo mount(int64_t id, std::string point) {
  MountInfo info;
  info.ID = id;
  info.MountPoint = std::move(point);
  return info;
}

// A mount is new when its pair of identifier and place is absent from the earlier table. So both a
// reused identifier and a remount at the same place are reported. Results keep the later table's
// order and are decoded.
TEST(NewMountPoints, TellsMountsApartByIdentifierAndPlace) {
  const std::vector<MountInfo> before = {mount(1, "/"), mount(2, "/home"), mount(3, "/home/a/site/old")};
  struct Case {
    const char* what;
    std::vector<MountInfo> after;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"nothing changed", before, {}},
      {"one gone", {mount(1, "/"), mount(2, "/home")}, {}},
      {"two added, in table order",
       {mount(1, "/"), mount(2, "/home"), mount(3, "/home/a/site/old"), mount(9, "/home/b/site"),
        mount(7, "/home/a/site/new")},
       {"/home/b/site", "/home/a/site/new"}},
      // Unmounted and mounted again on the same place: a new mount, whose
      // files nothing watches yet.
      {"made again in the same place", {mount(1, "/"), mount(2, "/home"), mount(4, "/home/a/site/old")},
       {"/home/a/site/old"}},
      // The kernel hands a freed identifier out again.
      {"an identifier used again elsewhere", {mount(1, "/"), mount(2, "/home"), mount(3, "/home/b/site")},
       {"/home/b/site"}},
      {"escapes decoded", {mount(1, "/"), mount(5, "/home/a/my\\040site\\011tab\\134")},
       {"/home/a/my site\ttab\\"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NewMountPoints(before, c.after), c.added) << c.what;
}

// Only a backslash followed by three octal digits is decoded; for example, "\040" becomes a space.
TEST(DecodeMountPoint, DecodesTheKernelsOctalEscapesAndLeavesAnythingElseAlone) {
  const std::map<std::string, std::string> cases = {
      {"/plain", "/plain"},
      {"/my\\040site", "/my site"},
      {"/a\\011b\\012c", "/a\tb\nc"},
      {"/back\\134slash", "/back\\slash"},
      {"/not\\04", "/not\\04"},    // too short for an escape
      {"/not\\089", "/not\\089"},  // not octal
      {"/end\\", "/end\\"},
  };
  for (const auto& [written, want] : cases) EXPECT_EQ(DecodeMountPoint(written), want) << written;
}

}  // namespace
}  // namespace proc
