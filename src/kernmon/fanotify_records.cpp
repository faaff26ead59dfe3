#include "kernmon/fanotify_records.h"

#include <cstring>

namespace kernmon {

std::optional<FanotifyRecord> FanotifyRecordReader::Next() {
  if (malformed_ || buffer_.size() < kFanotifyMetadataSize || offset_ > buffer_.size() - kFanotifyMetadataSize) {
    return std::nullopt;
  }
  const std::byte* metadata = buffer_.data() + offset_;
  FanotifyRecord record;
  std::memcpy(&record.eventLength, metadata, sizeof record.eventLength);
  std::memcpy(&record.mask, metadata + 8, sizeof record.mask);
  std::memcpy(&record.fd, metadata + 16, sizeof record.fd);
  std::memcpy(&record.pid, metadata + 20, sizeof record.pid);
  if (record.eventLength < kFanotifyMetadataSize || record.eventLength > buffer_.size() - offset_) {
    malformed_ = common::Errorf("fanotify: bad event length {} at offset {} of a {}-byte read", record.eventLength,
                                offset_, buffer_.size());
    return std::nullopt;
  }
  offset_ += record.eventLength;
  return record;
}

}  // namespace kernmon
