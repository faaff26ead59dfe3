// Decoding of what a read from an inotify descriptor gives: the kernel's
// records, their operations and the paths they are about. Pure functions over
// byte buffers, so that they are tested on canned buffers without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "kernmon/kernmon.h"

namespace kernmon {

// The fixed part of a record: watch descriptor, mask, cookie, name length.
inline constexpr size_t kInotifyRecordHeaderSize = 16;

struct InotifyRecord {
  int32_t wd = 0;
  uint32_t mask = 0;
  std::string_view name;  // without its zero padding; empty when the record has none
};

// The records of one read, in order. A record whose name would run past the
// end of the buffer ends the sequence: the kernel never splits one.
class InotifyRecordReader {
 public:
  explicit InotifyRecordReader(std::span<const std::byte> buffer) : buffer_(buffer) {}
  std::optional<InotifyRecord> Next();

 private:
  std::span<const std::byte> buffer_;
  size_t offset_ = 0;
};

// The error for a read too short to hold a record: "EOF" for 0 bytes,
// "notify: short read in readEvents()" for 1 to 15.
common::Error ShortReadError(size_t bytes);

bool IsOverflowRecord(const InotifyRecord& record);

// How far a record looks ahead for the one that stands for it: a writer's
// close follows its creation and writes within a few records, even with a
// few writers at once, and a bounded look keeps a read of thousands of
// records linear.
inline constexpr size_t kCloseLookahead = 32;

// Whether a later record about the same entry, among the next
// kCloseLookahead records of the same read (rest, positioned after it),
// stands for this one: for the creation of a file (not a directory), its
// close after writing; for a modification, its close after writing or the
// next modification.
bool StoodForLaterInTheSameRead(const InotifyRecord& record, InotifyRecordReader rest);

// The operations a record's mask carries.
Op OpFromInotifyMask(uint32_t mask);

// The directory path of each watch, by watch descriptor. Not synchronised: the
// instance guards it together with the descriptor it adds watches to.
//
// Kept compact for trees of hundreds of thousands of directories: the paths
// lie one after another in one text, indexed by a vector sorted by descriptor
// (the kernel hands descriptors out in increasing order, so a new watch is
// appended). Forgotten and replaced paths leave garbage in the text, which is
// compacted away once it is half of it.
//
// Each watch carries a tag of its adder's choosing (the directory's owner),
// and the watches are counted by tag.
class WatchTable {
 public:
  void Store(int32_t wd, std::string_view path, uint32_t tag = 0);
  // The path a record is about: its watch's directory ("" for an unknown
  // descriptor), with "/" and the name appended when it has one. A record of
  // a watched directory deleting itself forgets that watch.
  std::string PathOf(const InotifyRecord& record);
  size_t Size() const { return slots_.size() - forgotten_; }
  // The watches with that tag.
  size_t Tagged(uint32_t tag) const;
  // The tags that have watches.
  std::vector<uint32_t> Tags() const;

 private:
  struct Slot {
    int32_t wd;
    uint32_t length;  // kForgotten once the watch is gone
    size_t offset;
    uint32_t tag;
  };
  void untag(uint32_t tag);
  static constexpr uint32_t kForgotten = UINT32_MAX;

  std::vector<Slot>::iterator find(int32_t wd);
  void compactIfWasteful();

  std::vector<Slot> slots_;
  std::string texts_;
  size_t garbage_ = 0;    // bytes of texts_ that no slot refers to
  size_t forgotten_ = 0;  // slots marked kForgotten
  std::unordered_map<uint32_t, size_t> byTag_;  // the watches of each tag that has any
};

// Whether paths exist (a status query that does not follow a final link finds
// them). Consecutive records about the same path (a file's creation and its
// close after writing, read together) share one query: it is the dearest step
// of decoding.
class PathExistence {
 public:
  bool Exists(const std::string& path);

 private:
  std::string last_;
  bool lastExists_ = false;
};

// The event for a record and its path, or none when the record is to be
// dropped: the kernel's notice that a watch is gone, or, when existence is
// given, an event other than a removal or rename whose path no longer exists.
std::optional<Event> EventFromRecord(const InotifyRecord& record, std::string path, PathExistence* existence);

}  // namespace kernmon
