/*
 * Table tests for ParseMountInfo. Each valid case's text must parse into exactly the listed
 * MountInfo values, built from kRoot and adjusted through With. Each invalid case must fail as a
 * whole with an exact message. The case name field gives both the test name and the printed
 * parameter. MountPoints is checked for keeping table order.
 */
#include "proc/mountinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proc {
namespace {

const MountInfo kRoot{
    .ID = 36,
    .ParentID = 35,
    .MajorMinor = "98:0",
    .Root = "/mnt1",
    .Source = "/dev/root",
    .MountPoint = "/mnt2",
    .OptionalFields = {},
    .FsType = "ext3",
    .MountOptions = {"rw", "noatime"},
    .SuperOptions = {"rw", "errors=continue"},
};
// The fields come in this order: mount ID, parent ID, major:minor, root, mount point, mount
// options, optional fields up to a lone -, then filesystem type, source and super options. Both
// option lists are split on commas.
constexpr char kRootLine[] = "36 35 98:0 /mnt1 /mnt2 rw,noatime - ext3 /dev/root rw,errors=continue";

// Takes info by value, so each case edits its own copy and kRoot stays intact for the cases after
// it.
MountInfo With(MountInfo info, auto change) {
  change(info);
  return info;
}

struct ParseCase {
  std::string name;
  std::string data;
  std::vector<MountInfo> want;
};

// gtest prints parameters through a PrintTo overload found by argument-dependent lookup, so
// failures show the case name instead of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseMountInfoTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseMountInfoTest, Parses) {
  common::Result<std::vector<MountInfo>> got = ParseMountInfo(GetParam().data);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, GetParam().want);
}

// The final lambda names each instance after its case, so names must stay valid identifiers. In
// RunsOfBlanks, spaces and tabs in any run split alike, and fields after the super options are
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMountInfoTest,
    testing::Values(
        ParseCase{"NoOptionalFields", std::string(kRootLine) + "\n", {kRoot}},
        ParseCase{"TwoOptionalFields",
                  "36 35 98:0 /mnt1 /mnt2 rw,noatime shared:1 master:2 - ext3 /dev/root rw,errors=continue",
                  {With(kRoot, [](MountInfo& m) { m.OptionalFields = {"shared:1", "master:2"}; })}},
        ParseCase{"EscapesKeptAsWritten", "36 35 98:0 / /home/a\\040b\\011c rw - tmpfs my\\040src rw\n",
                  {With(kRoot, [](MountInfo& m) {
                    m.Root = "/";
                    // Octal escapes such as \040 stay as four characters; the parser does not turn
                    // them back into bytes.
                    m.MountPoint = "/home/a\\040b\\011c";
                    m.MountOptions = {"rw"};
                    m.FsType = "tmpfs";
                    m.Source = "my\\040src";
                    m.SuperOptions = {"rw"};
                  })}},
        ParseCase{"RunsOfBlanksAndLaterFieldsIgnored",
                  "36  35\t98:0 /mnt1   /mnt2 rw,noatime - ext3 /dev/root rw,errors=continue extra more",
                  {kRoot}},
        ParseCase{"DashAsMountOptionsIsNoSeparator", "36 35 98:0 /mnt1 /mnt2 - x - ext3 /dev/root rw",
                  {With(kRoot, [](MountInfo& m) {
                    // The first - stands where the mount options belong, so it is read as options;
                    // only the - after optional field x acts as the separator.
                    m.MountOptions = {"-"};
                    m.OptionalFields = {"x"};
                    m.SuperOptions = {"rw"};
                  })}},
        ParseCase{"SeveralLinesAndEmptyLines",
                  "\n" + std::string(kRootLine) + "\n\n37 36 0:5 / /mnt2/t rw - tmpfs none rw,size=4k\n",
                  {kRoot, With(kRoot, [](MountInfo& m) {
                     // The second line parses on its own; empty lines before and between entries
                     // are skipped.
                     m.ID = 37;
                     m.ParentID = 36;
                     m.MajorMinor = "0:5";
                     m.Root = "/";
                     m.MountPoint = "/mnt2/t";
                     m.MountOptions = {"rw"};
                     m.FsType = "tmpfs";
                     m.Source = "none";
                     m.SuperOptions = {"rw", "size=4k"};
                   })}},
        ParseCase{"Empty", "", {}},
        ParseCase{"OnlyLineEnd", "\n", {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

struct ParseErrorCase {
  std::string name;
  std::string data;
  std::string wantError;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseMountInfoErrorTest : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseMountInfoErrorTest, FailsWithNoEntries) {
  common::Result<std::vector<MountInfo>> got = ParseMountInfo(GetParam().data);
  // The streamed text is built only when the assertion fails, which is when got holds entries, so
  // got-> is reached only then.
  ASSERT_FALSE(got) << "parsed " << got->size() << " entries";
  EXPECT_EQ(got.error().Message(), GetParam().wantError);
}

// A line with fewer than 10 fields fails with the line quoted, and the blank line counts as 0.
// After the separator exactly 3 fields are expected; with no separator the count reads -1. Twenty
// nines exceed even 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMountInfoErrorTest,
    testing::Values(
        ParseErrorCase{"NineFields", "36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root",
                       "wrong number of fields in (expected at least 10, got 9): 36 35 98:0 /mnt1 /mnt2 rw - ext3 "
                       "/dev/root"},
        ParseErrorCase{"BlankLine", "  \n", "wrong number of fields in (expected at least 10, got 0):   "},
        ParseErrorCase{"TwoFieldsAfterSeparator", "36 35 98:0 /mnt1 /mnt2 rw a b - ext3 /dev/root",
                       "expect 3 fields in 36 35 98:0 /mnt1 /mnt2 rw a b - ext3 /dev/root, got 2"},
        ParseErrorCase{"NoSeparator", "36 35 98:0 /mnt1 /mnt2 rw a b c d",
                       "expect 3 fields in 36 35 98:0 /mnt1 /mnt2 rw a b c d, got -1"},
        ParseErrorCase{"BadMountID", "x1 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw", "parsing \"x1\": invalid syntax"},
        ParseErrorCase{"BadParentID", "36 99999999999999999999 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw",
                       "parsing \"99999999999999999999\": value out of range"},
        ParseErrorCase{"BadLineAfterGoodOnesFailsAll", std::string(kRootLine) + "\nbroken\n",
                       "wrong number of fields in (expected at least 10, got 1): broken"}),
    [](const testing::TestParamInfo<ParseErrorCase>& info) { return info.param.name; });

// Duplicates are kept and the order follows the table; an empty table gives an empty list.
TEST(MountPoints, KeepsTableOrder) {
  std::vector<MountInfo> mounts(3);
  mounts[0].MountPoint = "/";
  mounts[1].MountPoint = "/home";
  mounts[2].MountPoint = "/";
  EXPECT_EQ(MountPoints(mounts), (std::vector<std::string>{"/", "/home", "/"}));
  EXPECT_TRUE(MountPoints({}).empty());
}

}  // namespace
}  // namespace proc
