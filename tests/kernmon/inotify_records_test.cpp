/*
 * Tests the layer that turns raw inotify read buffers into events. InotifyRecordReader walks
 * kernel-layout records and stops at an incomplete one. StoodForLaterInTheSameRead decides whether
 * a record is covered by a later one in the same read. OpFromInotifyMask maps kernel bits to Op.
 * WatchTable maps watch descriptors to directory paths and counts them by tag. EventFromRecord,
 * with an optional PathExistence cache, builds events and drops those it should not report. The
 * local Buffer builds byte buffers in the kernel's record layout, so each rule can be driven with
 * exact bytes.
 */
#include "kernmon/inotify_records.h"

#include <sys/inotify.h>

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kernmon {
namespace {

// A buffer as the kernel fills it: records with their names zero-padded to paddedLength.
class Buffer {
 public:
  // Appends a 16-byte header (wd, mask, cookie 0, name length, in host order) and then the name,
  // zero-filled up to max(paddedLength, name size). For example, "a.php" with 16 takes 16 + 16 =
  // 32 bytes; with no padding, the length is just the name's size.
  Buffer& Record(int32_t wd, uint32_t mask, std::string_view name = {}, size_t paddedLength = 0) {
    const uint32_t cookie = 0;
    const auto length = static_cast<uint32_t>(std::max(paddedLength, name.size()));
    append(&wd, 4);
    append(&mask, 4);
    append(&cookie, 4);
    append(&length, 4);
    append(name.data(), name.size());
    // length is at least name.size() because of the max above, so the fill count cannot wrap.
    bytes_.resize(bytes_.size() + (length - name.size()), std::byte{0});
    return *this;
  }
  // Cuts the buffer to a prefix, as a read that ends inside a record would leave it.
  Buffer& Truncate(size_t size) {
    bytes_.resize(size);
    return *this;
  }
  std::span<const std::byte> Span() const { return bytes_; }

 private:
  void append(const void* data, size_t size) {
    const auto* p = static_cast<const std::byte*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  std::vector<std::byte> bytes_;
};

// Collects every record the reader yields until Next returns empty.
std::vector<InotifyRecord> decode(std::span<const std::byte> buffer) {
  std::vector<InotifyRecord> records;
  InotifyRecordReader reader(buffer);
  while (auto record = reader.Next()) records.push_back(*record);
  return records;
}

TEST(InotifyRecordReader, StripsNamePaddingAndStepsOverIt) {
  Buffer buffer;
  // Three records, the last with no name (length 0), so the reader must step over each padded name
  // by its stated length.
  buffer.Record(1, IN_CREATE, "a.php", 16).Record(2, IN_CLOSE_WRITE, "longer-name.txt", 32).Record(3, IN_DELETE_SELF);
  const auto records = decode(buffer.Span());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].wd, 1);
  EXPECT_EQ(records[0].mask, static_cast<uint32_t>(IN_CREATE));
  EXPECT_EQ(records[0].name, "a.php");
  EXPECT_EQ(records[1].wd, 2);
  EXPECT_EQ(records[1].name, "longer-name.txt");
  EXPECT_EQ(records[2].wd, 3);
  EXPECT_EQ(records[2].name, "");
}

TEST(InotifyRecordReader, StopsAtAnIncompleteRecord) {
  struct Case {
    const char* what;
    size_t keep;  // bytes of the two-record buffer that were read
    size_t records;
  };
  // The first record is 16 + 16 bytes long, the second 16 + 16.
  const Case cases[] = {
      {"nothing", 0, 0},
      {"part of a header", 10, 0},
      {"a header without its name", 20, 0},
      {"one record and part of a header", 32 + 8, 1},
      {"one record and a header without its whole name", 32 + 16 + 4, 1},
      {"both records", 64, 2},
  };
  // Each record is 32 bytes. Keeping 40 gives one full record plus 8 header bytes, and keeping 52
  // gives a full second header (48) but only 4 of its 16 name bytes, so both decode to one record.
  for (const Case& c : cases) {
    Buffer buffer;
    buffer.Record(1, IN_CREATE, "one", 16).Record(1, IN_CREATE, "two", 16).Truncate(c.keep);
    EXPECT_EQ(decode(buffer.Span()).size(), c.records) << c.what;
  }
}

TEST(ShortReadError, NamesTheEndOfFileOrAShortRead) {
  // A read that returned zero bytes is named EOF; any other short count is a short read.
  EXPECT_EQ(ShortReadError(0).Message(), "EOF");
  EXPECT_EQ(ShortReadError(10).Message(), "notify: short read in readEvents()");
  EXPECT_EQ(ShortReadError(15).Message(), "notify: short read in readEvents()");
}

TEST(InotifyRecordReader, FindsOverflowAmongOtherRecords) {
  Buffer buffer;
  // The overflow record carries wd -1 and no name. Records after it are still decoded, and only
  // that one is flagged.
  buffer.Record(1, IN_CREATE, "a", 16).Record(-1, IN_Q_OVERFLOW).Record(1, IN_CLOSE_WRITE, "a", 16);
  const auto records = decode(buffer.Span());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(IsOverflowRecord(records[0]));
  EXPECT_TRUE(IsOverflowRecord(records[1]));
  EXPECT_FALSE(IsOverflowRecord(records[2]));
}

// The first record, read with the rest.
bool firstStoodForLater(const Buffer& buffer) {
  // The reader is left just past the first record, so the look-ahead sees only what follows it.
  // Every buffer passed here holds at least one record, which *first relies on.
  InotifyRecordReader reader(buffer.Span());
  const std::optional<InotifyRecord> first = reader.Next();
  return StoodForLaterInTheSameRead(*first, reader);
}

TEST(StoodForLaterInTheSameRead, OnlyTheSameFilesCloseAfterWritingStandsForItsCreation) {
  struct Case {
    const char* what;
    Buffer buffer;
    bool closed;
  };
  // The matching close sits behind kCloseLookahead other closes, so it lies beyond the window the
  // look-ahead scans.
  Buffer farAway;
  farAway.Record(1, IN_CREATE, "a.php");
  for (size_t k = 0; k < kCloseLookahead; ++k) farAway.Record(1, IN_CLOSE_WRITE, "other" + std::to_string(k));
  farAway.Record(1, IN_CLOSE_WRITE, "a.php");
  const Case cases[] = {
      {"closed right after", Buffer().Record(1, IN_CREATE, "a.php").Record(1, IN_CLOSE_WRITE, "a.php"), true},
      {"closed among other writers' records",
       Buffer()
           .Record(1, IN_CREATE, "a.php")
           .Record(1, IN_CREATE, "b.php")
           .Record(2, IN_CLOSE_WRITE, "a.php")
           .Record(1, IN_CLOSE_WRITE, "a.php"),
       true},
      // A hard link or a linked unnamed file: no close follows.
      {"no close", Buffer().Record(1, IN_CREATE, "a.php").Record(1, IN_CREATE, "b.php"), false},
      {"another file closed", Buffer().Record(1, IN_CREATE, "a.php").Record(1, IN_CLOSE_WRITE, "a.php.tmp"), false},
      {"the same name in another directory", Buffer().Record(1, IN_CREATE, "a.php").Record(2, IN_CLOSE_WRITE, "a.php"),
       false},
      {"renamed over before its close",
       Buffer().Record(1, IN_CREATE, "a.php").Record(1, IN_MOVED_TO, "a.php").Record(1, IN_CLOSE_WRITE, "a.php"),
       false},
      {"written on the way to its close",
       Buffer().Record(1, IN_CREATE, "a.php").Record(1, IN_MODIFY, "a.php").Record(1, IN_CLOSE_WRITE, "a.php"), true},
      {"a directory", Buffer().Record(1, IN_CREATE | IN_ISDIR, "d").Record(1, IN_CLOSE_WRITE, "d"), false},
      {"not a creation", Buffer().Record(1, IN_MOVED_TO, "a.php").Record(1, IN_CLOSE_WRITE, "a.php"), false},
      {"closed past the look-ahead", farAway, false},
  };
  // A file creation counts as stood-for only when a close-after-write for the same wd and name
  // follows within the look-ahead, with no moved-in record of that name in between. A modify on
  // the way does not break the match. A directory creation, a moved-in record, or a close under
  // another wd never matches.
  for (const Case& c : cases) EXPECT_EQ(firstStoodForLater(c.buffer), c.closed) << c.what;
}

TEST(StoodForLaterInTheSameRead, AModificationGoesForItsCloseOrTheNextOne) {
  struct Case {
    const char* what;
    Buffer buffer;
    bool stoodFor;
  };
  const Case cases[] = {
      {"closed after", Buffer().Record(1, IN_MODIFY, "a.php").Record(1, IN_CLOSE_WRITE, "a.php"), true},
      {"written again",
       Buffer().Record(1, IN_MODIFY, "a.php").Record(1, IN_MODIFY, "b.php").Record(1, IN_MODIFY, "a.php"), true},
      // The holder keeps it open: the last write is what tells of it.
      {"no close", Buffer().Record(1, IN_MODIFY, "a.php").Record(1, IN_CLOSE_WRITE, "b.php"), false},
      {"renamed away before a close",
       Buffer().Record(1, IN_MODIFY, "a.php").Record(1, IN_MOVED_FROM, "a.php").Record(1, IN_CLOSE_WRITE, "a.php"),
       false},
      {"a watched file's own record (no name)", Buffer().Record(3, IN_MODIFY).Record(3, IN_CLOSE_WRITE), true},
      {"the close of a watched file is not its directory's", Buffer().Record(3, IN_MODIFY).Record(1, IN_CLOSE_WRITE, "a.php"),
       false},
      {"a close is never dropped", Buffer().Record(1, IN_CLOSE_WRITE, "a.php").Record(1, IN_CLOSE_WRITE, "a.php"), false},
  };
  // A modify is covered by a later close or a later modify of the same wd and name, unless a
  // moved-from of that name comes first. An unnamed record matches only the same wd's unnamed
  // records. A close is never covered, even by an identical close.
  for (const Case& c : cases) EXPECT_EQ(firstStoodForLater(c.buffer), c.stoodFor) << c.what;
}

TEST(OpFromInotifyMask, MapsEveryKernelBit) {
  struct Case {
    uint32_t mask;
    const char* text;
  };
  const Case cases[] = {
      {IN_CREATE, "CREATE"},
      {IN_MOVED_TO, "MOVE"},
      {IN_MOVED_TO | IN_ISDIR, "MOVE|ISDIR"},
      {IN_CREATE | IN_ISDIR, "CREATE|ISDIR"},
      {IN_CREATE | IN_MOVED_TO, "CREATE|MOVE"},
      {IN_MODIFY, "MODIFY"},
      {IN_CLOSE_WRITE, "WRITE"},
      {IN_DELETE, "REMOVE"},
      {IN_DELETE_SELF, "REMOVE"},
      {IN_MOVED_FROM, "RENAME"},
      {IN_MOVE_SELF, "RENAME"},
      {IN_ATTRIB, "CHMOD"},
      {IN_CLOSE_WRITE | IN_DELETE, "REMOVE|WRITE"},
      {IN_Q_OVERFLOW, ""},
      {IN_IGNORED, ""},
  };
  // OpString gives the same fixed order whatever the bits: both DELETE and DELETE_SELF give
  // REMOVE, and both MOVED_FROM and MOVE_SELF give RENAME. Overflow and ignored notices map to no
  // op, which prints as an empty string.
  for (const Case& c : cases) EXPECT_EQ(OpString(OpFromInotifyMask(c.mask)), c.text) << std::hex << c.mask;
}

TEST(WatchTable, JoinsTheWatchedDirectoryAndTheName) {
  WatchTable table;
  // Storing the same wd again replaces its path. An empty name gives the watched directory itself,
  // without a trailing slash.
  table.Store(1, "/var/www");
  EXPECT_EQ(table.PathOf({1, IN_CREATE, "a.php"}), "/var/www/a.php");
  EXPECT_EQ(table.PathOf({1, IN_CREATE, ""}), "/var/www");
  table.Store(1, "/var/other");
  EXPECT_EQ(table.PathOf({1, IN_CREATE, "a.php"}), "/var/other/a.php");
}

TEST(WatchTable, UnknownDescriptorGivesTheNameUnderTheRoot) {
  WatchTable table;
  // An unknown wd joins the name under "/"; an unknown wd with no name gives an empty path.
  EXPECT_EQ(table.PathOf({7, IN_CREATE, "a.php"}), "/a.php");
  EXPECT_EQ(table.PathOf({-1, IN_Q_OVERFLOW, ""}), "");
}

TEST(WatchTable, SelfDeletionForgetsTheWatch) {
  WatchTable table;
  table.Store(3, "/var/www/gone");
  // Resolving the self-deletion returns the path and then forgets the wd, so the kernel's ignored
  // notice that follows finds nothing and gives "".
  EXPECT_EQ(table.PathOf({3, IN_DELETE_SELF, ""}), "/var/www/gone");
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.PathOf({3, IN_IGNORED, ""}), "");
}

// Watches are counted by their tag (the watcher tags them with the
// directory's owner) as they are added, re-added with another tag, and
// deleted, also through a compaction.
TEST(WatchTable, CountsWatchesByTag) {
  WatchTable table;
  // wd 1–5000 get tag 1000 and 5001–6000 get tag 1001. Re-storing 6000 unchanged leaves the counts
  // alone, and moving 5000 to tag 1001 gives 4999 and 1001.
  for (int wd = 1; wd <= 6000; ++wd) table.Store(wd, "/home/u/d" + std::to_string(wd), wd <= 5000 ? 1000 : 1001);
  table.Store(6000, "/home/u/d6000", 1001);  // the same again
  table.Store(5000, "/home/u/d5000", 1001);  // the same directory, another owner now
  EXPECT_EQ(table.Tagged(1000), 4999u);
  EXPECT_EQ(table.Tagged(1001), 1001u);
  EXPECT_EQ(table.Tagged(0), 0u);
  // Deleting 1–4999 empties tag 1000, so Tags lists only 1001. wd 5500 must still resolve after
  // the table has shed that many entries.
  for (int wd = 1; wd <= 4999; ++wd) (void)table.PathOf({wd, IN_DELETE_SELF, ""});
  EXPECT_EQ(table.Tagged(1000), 0u);
  EXPECT_EQ(table.Tags(), std::vector<uint32_t>{1001});
  EXPECT_EQ(table.PathOf({5500, IN_CREATE, "x"}), "/home/u/d5500/x");
}

TEST(WatchTable, KeepsEveryPathThroughChurnAndCompaction) {
  WatchTable table;
  auto pathOf = [](int wd) { return "/home/user" + std::to_string(wd) + "/public_html/wp-content/uploads"; };
  // Descriptors out of order too: after the kernel's counter wraps they restart low.
  for (int wd = 1000; wd < 21000; ++wd) table.Store(wd, pathOf(wd));
  // 20000 ascending plus 999 descending gives 20999 entries.
  for (int wd = 999; wd >= 1; --wd) table.Store(wd, pathOf(wd));
  EXPECT_EQ(table.Size(), 20999u);
  // Forget most of them (enough garbage to compact several times), re-add some, rename one.
  for (int wd = 1; wd < 21000; ++wd) {
    if (wd % 10 != 0) {
      EXPECT_EQ(table.PathOf({wd, IN_DELETE_SELF, ""}), pathOf(wd));
    }
  }
  // wd 3, 103, …, 20903 make 210 stores, all of descriptors deleted above, so each adds an entry.
  // Storing 20 replaces an existing path, so the size stays 2099 + 210.
  for (int wd = 3; wd < 21000; wd += 100) table.Store(wd, pathOf(wd) + "/again");
  table.Store(20, "/renamed");
  EXPECT_EQ(table.Size(), 2099u + 210u);
  for (int wd = 1; wd < 21000; ++wd) {
    // A deleted wd resolves as unknown, giving the name under the root.
    std::string expected = "/x";
    if (wd == 20) {
      expected = "/renamed/x";
    } else if (wd % 10 == 0) {
      expected = pathOf(wd) + "/x";
    } else if (wd % 100 == 3) {
      expected = pathOf(wd) + "/again/x";
    }
    ASSERT_EQ(table.PathOf({wd, IN_CREATE, "x"}), expected) << wd;
  }
}

TEST(EventFromRecord, DropsIgnoredRecordsAndVanishedPaths) {
  testing_support::TempDir dir;
  dir.Write("there.php", "x");
  const std::string there = dir.Sub("there.php");
  const std::string gone = dir.Sub("gone.php");

  PathExistence existence;
  // The path exists, so the creation is kept. Events built here carry no open file.
  auto created = EventFromRecord({1, IN_CREATE, "there.php"}, there, &existence);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->Name, there);
  EXPECT_EQ(created->Op, Op::Create);
  EXPECT_FALSE(created->File.Valid());

  // With the existence check, a creation or close-after-write of a missing path is dropped. The
  // ignored notice is always dropped.
  EXPECT_FALSE(EventFromRecord({1, IN_CREATE, "gone.php"}, gone, &existence).has_value());
  EXPECT_FALSE(EventFromRecord({1, IN_CLOSE_WRITE, "gone.php"}, gone, &existence).has_value());
  EXPECT_FALSE(EventFromRecord({1, IN_IGNORED, ""}, dir.Path(), &existence).has_value());
  // Removals and renames are about paths that are gone by nature.
  auto removed = EventFromRecord({1, IN_DELETE, "gone.php"}, gone, &existence);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->Op, Op::Remove);
  EXPECT_TRUE(EventFromRecord({1, IN_MOVED_FROM, "gone.php"}, gone, &existence).has_value());
  // Without the check only the kernel's notices are dropped.
  EXPECT_TRUE(EventFromRecord({1, IN_CLOSE_WRITE, "gone.php"}, gone, nullptr).has_value());
  EXPECT_FALSE(EventFromRecord({1, IN_IGNORED, ""}, dir.Path(), nullptr).has_value());
}

TEST(PathExistence, AsksAgainOnlyForAnotherPath) {
  testing_support::TempDir dir;
  dir.Write("a", "x");
  dir.Write("b", "x");
  // PathExistence reuses the answer of its last query only when the same path is asked again.
  // Asking for b in between forces a fresh check of a, which is now unlinked.
  PathExistence existence;
  EXPECT_TRUE(existence.Exists(dir.Sub("a")));
  ::unlink(dir.Sub("a").c_str());
  // The same path right after: the answer of the query just made.
  EXPECT_TRUE(existence.Exists(dir.Sub("a")));
  EXPECT_TRUE(existence.Exists(dir.Sub("b")));
  EXPECT_FALSE(existence.Exists(dir.Sub("a")));
  EXPECT_FALSE(existence.Exists(dir.Sub("missing")));
}

}  // namespace
}  // namespace kernmon
