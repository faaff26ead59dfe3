#include "kernmon/fanotify_records.h"

#include <sys/fanotify.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kernmon/fanotify.h"

namespace kernmon {
namespace {

// A buffer as the kernel fills it: metadata records, each optionally followed
// by extra information bytes counted in its event length.
class Buffer {
 public:
  Buffer& Record(uint64_t mask, int32_t fd, int32_t pid = 42, uint32_t extra = 0) {
    return RecordWithLength(static_cast<uint32_t>(kFanotifyMetadataSize) + extra, mask, fd, pid, extra);
  }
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

std::vector<FanotifyRecord> decode(FanotifyRecordReader& reader) {
  std::vector<FanotifyRecord> records;
  while (auto record = reader.Next()) records.push_back(*record);
  return records;
}

TEST(FanotifyRecordReader, MatchesTheKernelsLayout) {
  static_assert(sizeof(fanotify_event_metadata) == kFanotifyMetadataSize);
  static_assert(FAN_Q_OVERFLOW == kFanotifyQueueOverflow);
  static_assert(FAN_MARK_MOUNT == kFanotifyMarkMount);
}

TEST(FanotifyRecordReader, StepsByEventLengthOverExtraInformation) {
  Buffer buffer;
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
  buffer.Record(FAN_CLOSE_WRITE, 7).Record(FAN_CLOSE_WRITE, 8).Truncate(kFanotifyMetadataSize + 23);
  FanotifyRecordReader reader(buffer.Span());
  EXPECT_EQ(decode(reader).size(), 1u);
  EXPECT_FALSE(reader.Malformed());

  FanotifyRecordReader empty(std::span<const std::byte>{});
  EXPECT_FALSE(empty.Next());
}

TEST(FanotifyRecordReader, BadEventLengthEndsTheBufferAsMalformed) {
  struct Case {
    uint32_t eventLength;
    std::string message;
  };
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

TEST(ResolveFdPath, NamesTheLinkThatCannotBeRead) {
  common::Result<std::string> resolved = ResolveFdPath(-1);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Message(), "readlink /proc/self/fd/-1: no such file or directory");
  EXPECT_TRUE(common::IsErrno(resolved.error(), ENOENT));
}

}  // namespace
}  // namespace kernmon
