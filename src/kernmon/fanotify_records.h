// Decoding of what a read from a fanotify descriptor gives: the kernel's event
// metadata records. Pure functions over byte buffers, so that they are tested
// on canned buffers without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"

namespace kernmon {

// The fixed metadata of a record: event length, version, reserved byte,
// metadata length, mask, descriptor, process id.
inline constexpr size_t kFanotifyMetadataSize = 24;

// The mask bit of the record that says the kernel's queue overflowed.
inline constexpr uint64_t kFanotifyQueueOverflow = 0x4000;

struct FanotifyRecord {
  uint32_t eventLength = 0;  // metadata plus any extra information
  uint64_t mask = 0;
  int32_t fd = -1;  // the open file, or -1 (FAN_NOFD) when there is none
  int32_t pid = 0;
};

// The records of one read, in order. A record whose length is below the
// metadata's or runs past the end of the buffer ends the sequence and marks
// the buffer malformed: the kernel produces neither.
class FanotifyRecordReader {
 public:
  explicit FanotifyRecordReader(std::span<const std::byte> buffer) : buffer_(buffer) {}
  std::optional<FanotifyRecord> Next();
  // The error for the record that ended the sequence early; none when the
  // buffer was read to its end (or not yet).
  std::optional<common::Error> Malformed() const { return malformed_; }

 private:
  std::span<const std::byte> buffer_;
  size_t offset_ = 0;
  std::optional<common::Error> malformed_;
};

inline bool IsOverflowRecord(const FanotifyRecord& record) { return (record.mask & kFanotifyQueueOverflow) != 0; }

}  // namespace kernmon
