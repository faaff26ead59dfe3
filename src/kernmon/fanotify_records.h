// Decoding of what a read from a fanotify descriptor gives: the kernel's event
// metadata records and, for a group that reports file identities instead of
// descriptors, the identities and names that follow them. Pure functions over
// byte buffers, so that they are tested on canned buffers without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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
  std::span<const std::byte> info;  // the extra information after the metadata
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

// The information record types of a group that reports file identities.
inline constexpr uint8_t kFanotifyInfoFid = 1;       // the object's own identity
inline constexpr uint8_t kFanotifyInfoDfidName = 2;  // its directory's identity and its name there
inline constexpr uint8_t kFanotifyInfoDfid = 3;      // its directory's identity

// The size of an information header (type, padding, length) and of the
// fixed part of an identity: the file system's id, then the handle's length
// and type before the handle's own bytes.
inline constexpr size_t kFanotifyInfoHeaderSize = 4;
inline constexpr size_t kFileIdentityFixedSize = 16;

// An identity as the kernel reports it: the file system's id (8 bytes) and a
// file handle (its length, its type, then its bytes: struct file_handle).
// Equal bytes name the same object of the same file system.
struct FileIdentity {
  std::span<const std::byte> bytes;
  uint64_t Fsid() const;
  // The struct file_handle part, for open_by_handle_at.
  std::span<const std::byte> Handle() const { return bytes.subspan(8); }
};

// What a record of a group reporting directory identities and names tells:
// the entry `name` of the directory `directory`, and the entry's own identity
// when the group reports it (empty otherwise). A record without a directory
// (the queue overflow) has both empty.
struct EntryRecord {
  uint64_t mask = 0;
  FileIdentity directory;
  std::string_view name;
  FileIdentity target;
};

// Decodes the information records of one record; information of other
// types is skipped. An identity or name that runs past its record is an error.
common::Result<EntryRecord> DecodeEntryRecord(const FanotifyRecord& record);

}  // namespace kernmon
