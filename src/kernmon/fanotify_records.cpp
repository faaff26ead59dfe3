/*
 * Splits one fanotify read into records and decodes the identity information after each record's
 * metadata. FanotifyRecordReader::Next hands out each record with a view of its trailing
 * information; DecodeEntryRecord walks that information, using identityAt to split an identity
 * from the bytes after it. Every span and name produced points into the read's buffer, so the
 * results last only as long as that buffer is unchanged.
 */
#include "kernmon/fanotify_records.h"

#include <cstring>

namespace kernmon {

std::optional<FanotifyRecord> FanotifyRecordReader::Next() {
  // Written as a subtraction so that a buffer shorter than the metadata cannot wrap; once a record
  // was malformed, every later call gives none.
  if (malformed_ || buffer_.size() < kFanotifyMetadataSize || offset_ > buffer_.size() - kFanotifyMetadataSize) {
    return std::nullopt;
  }
  const std::byte* metadata = buffer_.data() + offset_;
  FanotifyRecord record;
  // The fields are copied from the kernel's fixed offsets because the buffer need not be aligned;
  // version, reserved byte and metadata length are not read.
  std::memcpy(&record.eventLength, metadata, sizeof record.eventLength);
  std::memcpy(&record.mask, metadata + 8, sizeof record.mask);
  std::memcpy(&record.fd, metadata + 16, sizeof record.fd);
  std::memcpy(&record.pid, metadata + 20, sizeof record.pid);
  // Example: at offset 24 of a 48-byte read, a length of 24 is taken and leaves offset 48, while
  // 32 would run past the end and mark the buffer malformed.
  if (record.eventLength < kFanotifyMetadataSize || record.eventLength > buffer_.size() - offset_) {
    malformed_ = common::Errorf("fanotify: bad event length {} at offset {} of a {}-byte read", record.eventLength,
                                offset_, buffer_.size());
    return std::nullopt;
  }
  record.info = buffer_.subspan(offset_ + kFanotifyMetadataSize, record.eventLength - kFanotifyMetadataSize);
  offset_ += record.eventLength;
  return record;
}

uint64_t FileIdentity::Fsid() const {
  uint64_t fsid = 0;
  if (bytes.size() >= sizeof fsid) std::memcpy(&fsid, bytes.data(), sizeof fsid);
  return fsid;
}

namespace {

// The identity that starts an information record's body, and what follows it.
common::Result<FileIdentity> identityAt(std::span<const std::byte> body, std::span<const std::byte>& rest) {
  if (body.size() < kFileIdentityFixedSize) {
    return common::Fail(common::Errorf("fanotify: identity of {} bytes", body.size()));
  }
  uint32_t handleBytes = 0;
  std::memcpy(&handleBytes, body.data() + 8, sizeof handleBytes);
  // Compared against what is left after the fixed part, so a huge handle length cannot overflow a
  // sum. Example: a 40-byte body with handleBytes 8 gives a 24-byte identity and 16 bytes of rest.
  if (handleBytes > body.size() - kFileIdentityFixedSize) {
    return common::Fail(
        common::Errorf("fanotify: handle of {} bytes in an identity of {} bytes", handleBytes, body.size()));
  }
  const size_t size = kFileIdentityFixedSize + handleBytes;
  rest = body.subspan(size);
  return FileIdentity{body.first(size)};
}

}  // namespace

common::Result<EntryRecord> DecodeEntryRecord(const FanotifyRecord& record) {
  EntryRecord entry;
  entry.mask = record.mask;
  for (std::span<const std::byte> info = record.info; !info.empty();) {
    uint8_t type = 0;
    uint16_t length = 0;
    // Information too short for its header leaves length at 0, which the check below rejects.
    if (info.size() >= kFanotifyInfoHeaderSize) {
      std::memcpy(&type, info.data(), sizeof type);
      std::memcpy(&length, info.data() + 2, sizeof length);
    }
    if (length < kFanotifyInfoHeaderSize || length > info.size()) {
      return common::Fail(common::Errorf("fanotify: information of {} bytes where {} are left", length, info.size()));
    }
    const std::span<const std::byte> body = info.subspan(kFanotifyInfoHeaderSize, length - kFanotifyInfoHeaderSize);
    info = info.subspan(length);
    // The walk has already moved past this information, so a skipped type still advances it.
    if (type != kFanotifyInfoFid && type != kFanotifyInfoDfid && type != kFanotifyInfoDfidName) continue;
    std::span<const std::byte> rest;
    common::Result<FileIdentity> identity = identityAt(body, rest);
    if (!identity) return common::Fail(identity.error());
    if (type == kFanotifyInfoFid) {
      entry.target = *identity;
      continue;
    }
    // Both directory types set directory, so a later one replaces an earlier one; only the name
    // type carries a name after the identity.
    entry.directory = *identity;
    if (type == kFanotifyInfoDfidName) {
      const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      const size_t end = text.find('\0');
      if (end == std::string_view::npos) return common::Fail(common::Error::New("fanotify: name without its end"));
      entry.name = text.substr(0, end);
    }
  }
  return entry;
}

}  // namespace kernmon
