/*
 * Checks the decoding of fanotify read buffers against bytes laid out as the kernel writes them.
 * Buffer appends metadata records, information headers and file identities in host byte order, and
 * EndRecordAt patches a record's event length after its information is appended. decode drains a
 * FanotifyRecordReader through Next. The reader tests cover stepping by event length, overflow
 * records, short tails and bad lengths. The DecodeEntryRecord tests cover directory identities,
 * names and targets, and the errors raised when information does not fit.
 */
#include "kernmon/fanotify_records.h"

#include <sys/fanotify.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernmon/fanotify.h"

namespace kernmon {
namespace {

// A buffer as the kernel fills it: metadata records, each optionally followed
// by extra information bytes counted in its event length.
class Buffer {
 public:
  // Event length is the metadata size plus extra, so the next record starts after the extra bytes:
  // extra = 16 gives 40 with the 24-byte metadata.
  Buffer& Record(uint64_t mask, int32_t fd, int32_t pid = 42, uint32_t extra = 0) {
    return RecordWithLength(static_cast<uint32_t>(kFanotifyMetadataSize) + extra, mask, fd, pid, extra);
  }
  // Writes the fields in the kernel's order: event length, version, reserved, metadata length,
  // mask, fd and pid, 24 bytes in all. Then come extra bytes of 0x5a that the reader must skip.
  // eventLength may disagree with what follows, as the bad-length test needs.
  Buffer& RecordWithLength(uint32_t eventLength, uint64_t mask, int32_t fd, int32_t pid = 42, uint32_t extra = 0) {
    const uint8_t version = FANOTIFY_METADATA_VERSION;
    const uint8_t reserved = 0;
    const uint16_t metadataLength = kFanotifyMetadataSize;
    append(&eventLength, 4);
    append(&version, 1);
    append(&reserved, 1);
    append(&metadataLength, 2);
    append(&mask, 8);
    append(&fd, 4);
    append(&pid, 4);
    bytes_.resize(bytes_.size() + extra, std::byte{0x5a});
    return *this;
  }
  // Appends an information record of the type given: an identity of the
  // file system fsid with a handle of handleBytes bytes of value fill, then
  // the name and its end when there is one, padded as the kernel pads it.
  Buffer& Identity(uint8_t type, uint32_t fsid, std::vector<uint8_t> handle, const std::string* name = nullptr) {
    // The body is 8 bytes of fsid with its first 4 written and the rest zero, then the handle's
    // byte count and type, then the handle.
    std::vector<std::byte> body(8 + 8 + handle.size());
    std::memcpy(body.data(), &fsid, 4);
    const uint32_t handleBytes = static_cast<uint32_t>(handle.size());
    const int32_t handleType = 1;
    std::memcpy(body.data() + 8, &handleBytes, 4);
    std::memcpy(body.data() + 12, &handleType, 4);
    std::memcpy(body.data() + 16, handle.data(), handle.size());
    // The name is copied with its terminating zero byte.
    if (name != nullptr) {
      const auto* p = reinterpret_cast<const std::byte*>(name->c_str());
      body.insert(body.end(), p, p + name->size() + 1);
    }
    // Pads so that header plus body is a multiple of 4. For upload.php the body is 16 + 8 + 11 =
    // 35, header plus body is 39, rounded up to 40, so the body becomes 36.
    body.resize((body.size() + kFanotifyInfoHeaderSize + 3) / 4 * 4 - kFanotifyInfoHeaderSize);
    return Info(type, body);
  }
  Buffer& Info(uint8_t type, const std::vector<std::byte>& body, std::optional<uint16_t> length = std::nullopt) {
    const uint8_t pad = 0;
    // Total defaults to header plus body; passing length writes a false total, which the error
    // cases rely on.
    const uint16_t total = length.value_or(static_cast<uint16_t>(kFanotifyInfoHeaderSize + body.size()));
    append(&type, 1);
    append(&pad, 1);
    append(&total, 2);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    return *this;
  }
  // Sets the event length of the record that starts at offset to end here.
  Buffer& EndRecordAt(size_t offset) {
    // Needed after information is appended, because Record counted only its own extra bytes.
    // EndRecordAt(0) makes the first record span the whole buffer.
    const uint32_t length = static_cast<uint32_t>(bytes_.size() - offset);
    std::memcpy(bytes_.data() + offset, &length, 4);
    return *this;
  }
  size_t Size() const { return bytes_.size(); }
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

// Reads until Next yields nothing, whether because the bytes ran out or because the reader stopped
// on a malformed length.
std::vector<FanotifyRecord> decode(FanotifyRecordReader& reader) {
  std::vector<FanotifyRecord> records;
  while (auto record = reader.Next()) records.push_back(*record);
  return records;
}

// Fails to compile if the library's constants drift from the kernel headers.
TEST(FanotifyRecordReader, MatchesTheKernelsLayout) {
  static_assert(sizeof(fanotify_event_metadata) == kFanotifyMetadataSize);
  static_assert(FAN_Q_OVERFLOW == kFanotifyQueueOverflow);
  static_assert(FAN_MARK_MOUNT == kFanotifyMarkMount);
}

TEST(FanotifyRecordReader, StepsByEventLengthOverExtraInformation) {
  Buffer buffer;
  // The middle record carries 16 extra bytes, so the third is found only by stepping 40 bytes by
  // its event length.
  buffer.Record(FAN_CLOSE_WRITE, 7, 100).Record(FAN_CLOSE_WRITE, 8, 101, 16).Record(FAN_CLOSE_WRITE, 9, 102);
  FanotifyRecordReader reader(buffer.Span());
  std::vector<FanotifyRecord> records = decode(reader);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].fd, 7);
  EXPECT_EQ(records[0].pid, 100);
  EXPECT_EQ(records[0].mask, FAN_CLOSE_WRITE);
  EXPECT_EQ(records[1].fd, 8);
  EXPECT_EQ(records[1].eventLength, kFanotifyMetadataSize + 16);
  EXPECT_EQ(records[2].fd, 9);
  EXPECT_FALSE(reader.Malformed());
}

TEST(FanotifyRecordReader, OverflowRecordHasNoDescriptor) {
  Buffer buffer;
  // FAN_NOFD comes back as -1, and FAN_ONDIR added to a close does not make the record an
  // overflow.
  buffer.Record(FAN_Q_OVERFLOW, FAN_NOFD).Record(FAN_CLOSE_WRITE | FAN_ONDIR, 5);
  FanotifyRecordReader reader(buffer.Span());
  std::vector<FanotifyRecord> records = decode(reader);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(IsOverflowRecord(records[0]));
  EXPECT_EQ(records[0].fd, -1);
  EXPECT_FALSE(IsOverflowRecord(records[1]));
}

TEST(FanotifyRecordReader, BytesShorterThanARecordAreLeftAlone) {
  Buffer buffer;
  // The second record keeps only 23 bytes, one short of its metadata. The reader stops there
  // without calling the buffer malformed.
  buffer.Record(FAN_CLOSE_WRITE, 7).Record(FAN_CLOSE_WRITE, 8).Truncate(kFanotifyMetadataSize + 23);
  FanotifyRecordReader reader(buffer.Span());
  EXPECT_EQ(decode(reader).size(), 1u);
  EXPECT_FALSE(reader.Malformed());

  // An empty buffer yields no record.
  FanotifyRecordReader empty(std::span<const std::byte>{});
  EXPECT_FALSE(empty.Next());
}

TEST(FanotifyRecordReader, BadEventLengthEndsTheBufferAsMalformed) {
  struct Case {
    uint32_t eventLength;
    std::string message;
  };
  // The second record starts at offset 24 of 72 bytes. Lengths 0 and 23 are below the metadata
  // size, and 49 would end at byte 73, past the end. Each one stops the reader after the first
  // record.
  const Case cases[] = {
      {0, "fanotify: bad event length 0 at offset 24 of a 72-byte read"},
      {23, "fanotify: bad event length 23 at offset 24 of a 72-byte read"},
      {49, "fanotify: bad event length 49 at offset 24 of a 72-byte read"},
  };
  for (const Case& c : cases) {
    Buffer buffer;
    buffer.Record(FAN_CLOSE_WRITE, 7).RecordWithLength(c.eventLength, FAN_CLOSE_WRITE, 8).Record(FAN_CLOSE_WRITE, 9);
    FanotifyRecordReader reader(buffer.Span());
    std::vector<FanotifyRecord> records = decode(reader);
    ASSERT_EQ(records.size(), 1u) << c.eventLength;
    EXPECT_EQ(records[0].fd, 7);
    ASSERT_TRUE(reader.Malformed());
    EXPECT_EQ(reader.Malformed()->Message(), c.message);
    EXPECT_FALSE(reader.Next());  // stays ended
  }
}

// One record of a group reporting directory identities and names, built as
// the kernel lays it out.
common::Result<EntryRecord> decodeOne(const Buffer& buffer, std::vector<FanotifyRecord>& keep) {
  // Hands the decoded records back through keep, and expects exactly one well-formed record before
  // decoding its information.
  FanotifyRecordReader reader(buffer.Span());
  keep = decode(reader);
  EXPECT_FALSE(reader.Malformed());
  EXPECT_EQ(keep.size(), 1u);
  if (keep.size() != 1) return common::Fail(common::Error::New("no record"));
  return DecodeEntryRecord(keep[0]);
}

TEST(DecodeEntryRecord, MatchesTheKernelsLayout) {
  static_assert(FAN_EVENT_INFO_TYPE_FID == kFanotifyInfoFid);
  static_assert(FAN_EVENT_INFO_TYPE_DFID_NAME == kFanotifyInfoDfidName);
  static_assert(FAN_EVENT_INFO_TYPE_DFID == kFanotifyInfoDfid);
  static_assert(sizeof(fanotify_event_info_header) == kFanotifyInfoHeaderSize);
  // The fixed part of an identity is its fsid plus the handle's byte count and type, without the
  // information header.
  static_assert(sizeof(fanotify_event_info_fid) - kFanotifyInfoHeaderSize + 8 == kFileIdentityFixedSize);
}

TEST(DecodeEntryRecord, DirectoryNameAndTarget) {
  const std::string name = "upload.php";
  Buffer buffer;
  // A directory identity with a name, then a target identity, both with fsid 0x1234;
  // EndRecordAt(0) makes the metadata's length cover both.
  buffer.Record(FAN_CREATE, FAN_NOFD)
      .Identity(kFanotifyInfoDfidName, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}, &name)
      .Identity(kFanotifyInfoFid, 0x1234, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9})
      .EndRecordAt(0);
  std::vector<FanotifyRecord> records;
  common::Result<EntryRecord> entry = decodeOne(buffer, records);
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(entry->mask, FAN_CREATE);
  EXPECT_EQ(entry->name, "upload.php");
  EXPECT_EQ(entry->directory.Fsid(), 0x1234u);
  // The directory identity holds the fixed part and 8 handle bytes. Handle() spans 16 bytes
  // because it starts at the handle's count and type, so index 8 is the first handle byte.
  ASSERT_EQ(entry->directory.bytes.size(), kFileIdentityFixedSize + 8);
  EXPECT_EQ(entry->directory.Handle().size(), 16u);
  EXPECT_EQ(entry->directory.Handle()[8], std::byte{1});  // the handle's bytes follow its length and type
  // The target has 12 handle bytes and no name.
  EXPECT_EQ(entry->target.bytes.size(), kFileIdentityFixedSize + 12);
  EXPECT_EQ(entry->target.bytes.back(), std::byte{9});
}

TEST(DecodeEntryRecord, RecordsOfOtherShapes) {
  const std::string name = "d";
  {
    // A directory's identity without a name; information of another type is skipped.
    Buffer buffer;
    // Information of type 4 comes first and must be skipped, not rejected.
    buffer.Record(FAN_MOVED_TO | FAN_ONDIR, FAN_NOFD)
        .Info(4, std::vector<std::byte>(4))
        .Identity(kFanotifyInfoDfid, 7, {1, 2, 3, 4})
        .EndRecordAt(0);
    std::vector<FanotifyRecord> records;
    common::Result<EntryRecord> entry = decodeOne(buffer, records);
    ASSERT_TRUE(entry) << entry.error().Message();
    EXPECT_EQ(entry->directory.Fsid(), 7u);
    EXPECT_TRUE(entry->name.empty());
    EXPECT_TRUE(entry->target.bytes.empty());
  }
  {
    // The queue's overflow has no information at all.
    Buffer buffer;
    // An overflow record carries no information, so its entry has an empty directory identity
    // whose Fsid reads 0.
    buffer.Record(FAN_Q_OVERFLOW, FAN_NOFD);
    std::vector<FanotifyRecord> records;
    common::Result<EntryRecord> entry = decodeOne(buffer, records);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->directory.bytes.empty());
    EXPECT_EQ(entry->directory.Fsid(), 0u);
  }
}

TEST(DecodeEntryRecord, InformationRunningPastItsRecordIsAnError) {
  struct Case {
    std::string what;
    Buffer buffer;
    std::string message;
  };
  std::vector<Case> cases;
  {
    Buffer b;
    // The record is 24 + 4 + 20 = 48 bytes, leaving 24 after the metadata, while the header claims
    // 200.
    b.Record(FAN_CREATE, FAN_NOFD).Info(kFanotifyInfoDfidName, std::vector<std::byte>(20), 200).EndRecordAt(0);
    cases.push_back({"length past the record", b, "fanotify: information of 200 bytes where 24 are left"});
  }
  {
    Buffer b;
    // A claimed total of 2 is smaller than the 4-byte header itself.
    b.Record(FAN_CREATE, FAN_NOFD).Info(kFanotifyInfoDfidName, {}, 2).EndRecordAt(0);
    cases.push_back({"length below a header", b, "fanotify: information of 2 bytes where 4 are left"});
  }
  {
    // 16 bytes hold the fsid, a handle count of 64 and a type, but no handle bytes.
    std::vector<std::byte> body(16);
    const uint32_t handleBytes = 64;
    std::memcpy(body.data() + 8, &handleBytes, 4);
    Buffer b;
    b.Record(FAN_CREATE, FAN_NOFD).Info(kFanotifyInfoFid, body).EndRecordAt(0);
    cases.push_back({"handle past the identity", b, "fanotify: handle of 64 bytes in an identity of 16 bytes"});
  }
  {
    Buffer b;
    // 8 bytes cannot hold the fixed part of an identity.
    b.Record(FAN_CREATE, FAN_NOFD).Info(kFanotifyInfoDfid, std::vector<std::byte>(8)).EndRecordAt(0);
    cases.push_back({"identity too short", b, "fanotify: identity of 8 bytes"});
  }
  {
    // A handle of 0 bytes, followed by four x bytes and no zero byte to end the name.
    std::vector<std::byte> body(16 + 4, std::byte{'x'});
    const uint32_t handleBytes = 0;
    std::memcpy(body.data() + 8, &handleBytes, 4);
    Buffer b;
    b.Record(FAN_CREATE, FAN_NOFD).Info(kFanotifyInfoDfidName, body).EndRecordAt(0);
    cases.push_back({"name without its end", b, "fanotify: name without its end"});
  }
  for (const Case& c : cases) {
    std::vector<FanotifyRecord> records;
    common::Result<EntryRecord> entry = decodeOne(c.buffer, records);
    ASSERT_FALSE(entry) << c.what;
    EXPECT_EQ(entry.error().Message(), c.message) << c.what;
  }
}

TEST(ResolveFdPath, NamesTheLinkThatCannotBeRead) {
  // -1 names no descriptor, so reading its /proc link fails with ENOENT. The message carries the
  // link path, and the errno is kept for IsErrno.
  common::Result<std::string> resolved = ResolveFdPath(-1);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), "readlink /proc/self/fd/-1: no such file or directory");
  EXPECT_TRUE(common::IsErrno(resolved.error(), ENOENT));
}

}  // namespace
}  // namespace kernmon
