// A fanotify group that reports directory entries instead of open files:
// entries created (a new file, a hard link, a linked temporary file, a new
// directory or symbolic link) or moved in, and files closed after writing,
// each named by its directory's identity (a file handle) and its name there.
// It has no reader of its own: the close-after-write instance it is given to
// (fanotify.h) reads it first in every pass, so that the entries reach the
// consumer before the close-after-write events read after them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "kernmon/fanotify_records.h"
#include "kernmon/kernmon.h"

namespace kernmon {

// The mark type of a whole file system (FAN_MARK_FILESYSTEM): every mount
// of it, in every mount namespace.
inline constexpr uint32_t kFanotifyMarkFilesystem = 0x100;

// One entry event. Op holds Create (created or linked in), Move (moved in),
// Write (closed after writing; with Create when the kernel merged the two)
// and IsDir for a directory.
struct EntryEvent {
  kernmon::Op Op = kernmon::Op::None;
  // The directory's identity, then the entry's own identity when the group
  // reports it, then the name: equal keys are the same entry.
  std::string Key;
  uint16_t DirectorySize = 0;
  uint16_t TargetSize = 0;

  FileIdentity Directory() const { return {bytes().first(DirectorySize)}; }
  std::string_view Name() const { return std::string_view(Key).substr(DirectorySize + TargetSize); }

 private:
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(Key.data(), Key.size())); }
};

using EntryBatch = std::vector<EntryEvent>;

// The event for a decoded record.
EntryEvent MakeEntryEvent(const EntryRecord& record);

class FanotifyEntryGroup {
 public:
  FanotifyEntryGroup(const FanotifyEntryGroup&) = delete;
  FanotifyEntryGroup& operator=(const FanotifyEntryGroup&) = delete;

  // Marks the whole file system that holds path. A file system that cannot
  // name its files by handles refuses (the system's error is returned).
  // Safe from any task; after Close "fanotify instance already closed".
  common::Status Add(std::string_view path);

  // The group's descriptor, for the poller of the reader that reads it.
  int Fd() const { return fdNumber_; }

 private:
  friend class FanotifyInstance;
  friend common::Result<std::unique_ptr<FanotifyEntryGroup>> NewFanotifyEntryGroup();
  explicit FanotifyEntryGroup(common::Fd fd) : fdNumber_(fd.Get()), fd_(std::move(fd)) {}

  // For the reader of the instance that owns it: what is queued, read
  // without waiting (a few buffers at most), decoded into batch. Gives
  // whether the last read filled its buffer, so that more may be queued.
  // Read failures, overflows (ErrEventOverflow) and malformed records go to
  // offerError; false once it gave false (the reader is to stop).
  bool ReadQueued(EntryBatch& batch, bool& full, const std::function<bool(common::Error)>& offerError);
  void Close();

  const int fdNumber_;
  std::mutex mu_;  // guards fd_ being closed against Add
  common::Fd fd_;
  alignas(8) std::array<std::byte, 64 * 1024> buffer_{};  // the reader's own
};

// Opens the group (not blocking, no descriptors in its events), reporting
// entries' own identities too where the kernel can. Fails on a kernel
// without such groups.
common::Result<std::unique_ptr<FanotifyEntryGroup>> NewFanotifyEntryGroup();

}  // namespace kernmon
