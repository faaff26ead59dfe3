/*
 * Checks the parser for the facility's event text, in which each line is a record
 * "Id:Type:Uid:Path" with an escaped path, together with the event type names, path demangling and
 * the control-file writers. Parse wraps parseEvents so each case can compare the events, the
 * skipped lines, the error text and the Id of the failing record. Tests that reuse a list call
 * parseEvents directly to watch what happens to its earlier contents.
 */
#include "filechange/kernel_api.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace filechange {
namespace {

using testing_support::TempDir;

// Self-contained copy of one parse: skipped holds strings rather than views, so the result stays
// valid after the parsed text goes away.
struct Parsed {
  std::vector<Record> events;
  std::vector<std::string> skipped;
  std::string error;  // empty: no failure
  // Stays 0 unless parsing failed.
  uint64_t failedId = 0;
};

Parsed Parse(std::string_view text) {
  Parsed parsed;
  std::vector<std::string_view> skipped;
  common::Status status = parseEvents(text, parsed.events, skipped);
  parsed.skipped.assign(skipped.begin(), skipped.end());
  if (!status) {
    parsed.error = status.error().Message();
    // Every parse failure is expected to carry an UnparsableRecord, whose Id says how far the
    // records may be acknowledged.
    const UnparsableRecord* bad = common::As<UnparsableRecord>(status.error());
    EXPECT_NE(bad, nullptr);
    if (bad != nullptr) parsed.failedId = bad->Id;
  }
  return parsed;
}

TEST(EventType, NamesAndUnknownValues) {
  const struct {
    int value;
    const char* name;
  } cases[] = {{0, "Create"}, {1, "Mkdir"},     {2, "Rmdir"},     {3, "Unlink"},    {4, "Symlink"},
               {5, "Link"},   {6, "Rename"},    {7, "<unknown>"}, {8, "<unknown>"}, {9, "<unknown>"},
               {10, "Truncate"}, {11, "Chmod"}, {12, "Close"},    {13, "<unknown>"}, {255, "<unknown>"}};
  // Values with no enumerator (7 to 9, 13, 255) are cast in so the name lookup must fall back to
  // "<unknown>".
  for (const auto& c : cases) EXPECT_EQ(EventTypeName(static_cast<EventType>(c.value)), c.name) << c.value;
}

TEST(ParseEvents, RecordsWithColonsInThePathAndWithoutAFinalLineEnd) {
  // Only the first three colons split fields, so "a:b.php" stays in the path. The type 268 keeps
  // its low 8 bits, 268 & 0xFF = 12, which is Close. The last record has no line end and is still
  // read.
  Parsed parsed = Parse("5:12:1000:/home/u/a:b.php\n6:268:0:/tmp/x\n7:7:1001:last");
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.events, (std::vector<Record>{{5, EventType::Close, 1000, "/home/u/a:b.php"},
                                               {6, EventType::Close, 0, "/tmp/x"},  // the type's low 8 bits
                                               {7, static_cast<EventType>(7), 1001, "last"}}));
  EXPECT_EQ(FormatEvents(parsed.events), "[{5 Close 1000 /home/u/a:b.php} {6 Close 0 /tmp/x} {7 <unknown> 1001 last}]");
  EXPECT_EQ(fmt::format("{}", parsed.events[0]), "{5 Close 1000 /home/u/a:b.php}");
  // Empty text is neither an error nor a skipped record.
  EXPECT_TRUE(Parse("").events.empty());
  EXPECT_EQ(Parse("").error, "");
}

// The list of an earlier pass is filled anew: its events are replaced, the
// ones beyond the new records dropped, and a path's room is kept.
TEST(ParseEvents, AListOfAnEarlierPassIsFilledAnew) {
  std::vector<Record> events{{9, EventType::Mkdir, 5, "/home/u/an/earlier/and/rather/long/path.php"},
                            {10, EventType::Link, 6, "/b"},
                            {11, EventType::Link, 7, "/c"}};
  const char* const room = events[0].Path.data();
  std::vector<std::string_view> skipped{"left over"};
  // The escaped "\\n" in the path becomes a real newline. The old skipped entry must be cleared
  // although nothing is skipped now.
  ASSERT_TRUE(parseEvents("1:12:1000:/a\\nb\n2:0:0:/d", events, skipped));
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(events, (std::vector<Record>{{1, EventType::Close, 1000, "/a\nb"}, {2, EventType::Create, 0, "/d"}}));
  // "/a\nb" fits in the capacity of the earlier long path, so the same storage is reused instead
  // of reallocated.
  EXPECT_EQ(events[0].Path.data(), room);

  // "\\t" is not an accepted escape, so parsing stops at record 4. Record 3 stays, record 5 is
  // never read, and the third earlier entry is dropped.
  common::Status failed = parseEvents("3:0:0:/e\n4:0:0:/f\\t\n5:0:0:/g\n", events, skipped);
  ASSERT_FALSE(failed);
  EXPECT_EQ(events, (std::vector<Record>{{3, EventType::Create, 0, "/e"}}));
  ASSERT_TRUE(parseEvents("", events, skipped));
  EXPECT_TRUE(events.empty());
}

// A record whose Id was read but whose later fields fail keeps all events before it and reports
// that Id. Here "7:12:1000" lacks a path field, "-1" is not an unsigned type, and a path ending in
// a lone backslash has no escaped character to finish it.
TEST(ParseEvents, AFailureKeepsTheEventsBeforeItAndTellsTheFailedId) {
  const struct {
    const char* text;
    size_t before;
    std::string error;
    uint64_t failedId;
  } cases[] = {
      {"1:0:0:/a\n7:12:1000\n8:0:0:/b\n", 1, "unexpected end: \"1000\"", 7},
      {"3:-1:0:/c\n", 0, "parsing \"3:-1:0:/c\" failed: parsing \"-1\": invalid syntax", 3},
      {"4:0:1000:/a\\\n", 0, "parsing \"4:0:1000:/a\\\\\" failed: end-of-line after new line character", 4},
  };
  for (const auto& c : cases) {
    Parsed parsed = Parse(c.text);
    EXPECT_EQ(parsed.events.size(), c.before) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
    EXPECT_EQ(parsed.failedId, c.failedId) << c.text;
  }
}

// A record whose Id cannot be read cannot be acknowledged by itself: it is
// passed over, and the records behind it are parsed.
TEST(ParseEvents, RecordsWithoutAnIdArePassedOver) {
  const struct {
    std::string text;
    std::vector<uint64_t> ids;
    std::vector<std::string> skipped;
    std::string error;
  } cases[] = {
      {"no colons here\n2:12:1000:/b\n", {2}, {"no colons here"}, ""},
      {"9\n", {}, {"9"}, ""},
      {"1:0:0:/a\n2:0:0:/b\nx:1:1:/c\n3:0:0:/d", {1, 2, 3}, {"x:1:1:/c"}, ""},
      {"1:0:0:/a\n\n2:0:0:/b\n:0:0:/c\n", {1, 2}, {"", ":0:0:/c"}, ""},
      {"18446744073709551616:0:0:/p\n4:0:0:/q\n", {4}, {"18446744073709551616:0:0:/p"}, ""},
      {"junk\n5:x:0:/p\n6:0:0:/q\n", {}, {"junk"},
       "parsing \"5:x:0:/p\" failed: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = Parse(c.text);
    std::vector<uint64_t> ids;
    for (const Record& event : parsed.events) ids.push_back(event.Id);
    EXPECT_EQ(ids, c.ids) << c.text;
    EXPECT_EQ(parsed.skipped, c.skipped) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
  }
}

// Well-formed records are read in one scan, the others split field by field:
// both ways give the same events, and the limits hold on both.
TEST(ParseEvents, NumberAndPathLimits) {
  const std::string longest(4095, 'a');
  const struct {
    std::string text;
    std::vector<Record> events;
    std::string error;
  } cases[] = {
      {"18446744073709551615:65535:18446744073709551615:/p\n",
       {{18446744073709551615u, static_cast<EventType>(255), 18446744073709551615u, "/p"}}, ""},
      {"007:012:0100:/p", {{7, EventType::Close, 100, "/p"}}, ""},
      {"1:0:0:\n2:0:0:", {{1, EventType::Create, 0, ""}, {2, EventType::Create, 0, ""}}, ""},
      {"1:0:0:/a\\\\b:c\\n\n", {{1, EventType::Create, 0, "/a\\b:c\n"}}, ""},
      {"1:0:0:" + longest + "\n2:0:0:/b", {{1, EventType::Create, 0, longest}, {2, EventType::Create, 0, "/b"}}, ""},
      {"1:0:0:/a\n2:0:0:" + longest + "a\n", {{1, EventType::Create, 0, "/a"}},
       "parsing \"2:0:0:" + longest + "a\" failed: path longer than unix.PathMax"},
      {"1:0:0:" + longest.substr(1) + "\\\\\n", {{1, EventType::Create, 0, longest.substr(1) + "\\"}}, ""},
      {"1:0:0:/a\n2:0:0:" + longest + "\\\\\n", {{1, EventType::Create, 0, "/a"}},
       "parsing \"2:0:0:" + longest + "\\\\\\\\\" failed: path longer than unix.PathMax"},
      {"1:0:0:/a\n2:1 :0:/b\n", {{1, EventType::Create, 0, "/a"}},
       "parsing \"2:1 :0:/b\" failed: parsing \"1 \": invalid syntax"},
      {"1:0:0:/a\n2:0\n:0:/b\n", {{1, EventType::Create, 0, "/a"}}, "unexpected end: \"0\""},
      {"1:0:0", {}, "unexpected end: \"0\""},
  };
  for (const auto& c : cases) {
    Parsed parsed = Parse(c.text);
    EXPECT_EQ(parsed.events, c.events) << c.text.substr(0, 80);
    EXPECT_EQ(parsed.error, c.error) << c.text.substr(0, 80);
  }
}

TEST(DemanglePathInEvent, EscapesAndTheirFailures) {
  const struct {
    std::string field;
    std::string path;
    std::string error;
  } cases[] = {
      {"/a\\nb\\\\c", "/a\nb\\c", ""},
      {"/plain", "/plain", ""},
      {"", "", ""},
      {"/a\\", "", "end-of-line after new line character"},
      {"/a\\tb", "", "escape character before new line character"},
      {std::string(4095, 'a'), std::string(4095, 'a'), ""},
      {std::string(4096, 'a'), "", "path longer than unix.PathMax"},
      {std::string(4094, 'a') + "\\n", std::string(4094, 'a') + "\n", ""},
      {std::string(4095, 'a') + "\\n", "", "path longer than unix.PathMax"},
  };
  // One buffer serves every case, so a failed or longer earlier path must not leak into a later
  // result.
  PathBuffer buffer;
  for (const auto& c : cases) {
    common::Result<std::string> path = demanglePathInEvent(c.field, buffer);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << path.error().Message();
      EXPECT_EQ(*path, c.path);
    } else {
      ASSERT_FALSE(path) << c.field.size();
      EXPECT_EQ(path.error().Message(), c.error);
    }
  }
}

TEST(ControlFiles, WritersReplaceTheContentWithDigits) {
  TempDir dir;
  // ControlFiles appends each file name to the given prefix, so the trailing "/" is required.
  const ControlFiles files(dir.Path() + "/");
  EXPECT_EQ(files.flush, dir.Sub("flush"));
  ASSERT_TRUE(Flush(123456, files));
  struct stat status {};
  ASSERT_EQ(::stat(files.flush.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0u);  // created with no permission bits
  ASSERT_TRUE(Flush(7, files));
  // Writing 7 after 123456 leaves "7" rather than "723456", so each writer truncates before
  // writing.
  EXPECT_EQ(TempDir::Read(files.flush), "7");
  ASSERT_TRUE(EnableSet(true, files));
  EXPECT_EQ(TempDir::Read(files.enable), "1");
  ASSERT_TRUE(EnableSet(false, files));
  EXPECT_EQ(TempDir::Read(files.enable), "0");
  ASSERT_TRUE(MaxEventsSet(65536, files));
  EXPECT_EQ(TempDir::Read(files.maxEvents), "65536");
  ASSERT_TRUE(MinEventUidSet(1000, files));
  EXPECT_EQ(TempDir::Read(files.minEventUid), "1000");
  EXPECT_EQ(DefaultControlFiles().events, "/proc/sys/fs/quillon/events");

  // writeUInt64 does not create missing directories, and its error names the open call and the
  // path.
  common::Status failed = writeUInt64(dir.Sub("missing/flush"), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "open " + dir.Sub("missing/flush") + ": no such file or directory");
}

}  // namespace
}  // namespace filechange
