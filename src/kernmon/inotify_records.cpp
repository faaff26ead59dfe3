/*
 * Turns the bytes of an inotify read into Events. InotifyRecordReader yields the records in order;
 * StoodForLaterInTheSameRead looks ahead on a copy of the reader to drop writes that a later close
 * covers; WatchTable maps each watch descriptor to the path it was added under and a tag;
 * EventFromRecord joins path and Op, optionally dropping paths that are gone.
 */
#include "kernmon/inotify_records.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kernmon {

std::optional<InotifyRecord> InotifyRecordReader::Next() {
  if (buffer_.size() < kInotifyRecordHeaderSize || offset_ > buffer_.size() - kInotifyRecordHeaderSize) {
    return std::nullopt;
  }
  const std::byte* header = buffer_.data() + offset_;
  InotifyRecord record;
  uint32_t nameLength = 0;
  // The watch descriptor, mask and name length sit at offsets 0, 4 and 12 of struct inotify_event;
  // the cookie at 8 is not read.
  std::memcpy(&record.wd, header, sizeof record.wd);
  std::memcpy(&record.mask, header + 4, sizeof record.mask);
  std::memcpy(&nameLength, header + 12, sizeof nameLength);
  const size_t nameOffset = offset_ + kInotifyRecordHeaderSize;
  if (nameLength > buffer_.size() - nameOffset) {
    // A name running past the read moves to the end, so this and every later call give none.
    offset_ = buffer_.size();
    return std::nullopt;
  }
  std::string_view name(reinterpret_cast<const char*>(buffer_.data() + nameOffset), nameLength);
  // The kernel pads the name with zero bytes up to an aligned length.
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  record.name = name;
  offset_ = nameOffset + nameLength;
  return record;
}

common::Error ShortReadError(size_t bytes) {
  if (bytes == 0) return common::Error::New("EOF");
  return common::Error::New("notify: short read in readEvents()");
}

bool IsOverflowRecord(const InotifyRecord& record) { return (record.mask & IN_Q_OVERFLOW) != 0; }

bool StoodForLaterInTheSameRead(const InotifyRecord& record, InotifyRecordReader rest) {
  // rest is a copy, so looking ahead never moves the caller's reader. Only the creation of a
  // non-directory or a mask of IN_MODIFY alone can be dropped.
  const bool creation = (record.mask & (IN_CREATE | IN_ISDIR)) == IN_CREATE;
  const bool modification = (record.mask & ~IN_MODIFY) == 0 && record.mask != 0;
  if (!creation && !modification) return false;
  // Example: for CREATE, MODIFY, CLOSE_WRITE of one name, the CREATE passes over the MODIFY to the
  // close and the MODIFY finds the close, so only the close is kept.
  for (size_t looked = 0; looked < kCloseLookahead; ++looked) {
    const std::optional<InotifyRecord> next = rest.Next();
    if (!next) return false;
    // Records of other entries are passed over but still count against kCloseLookahead.
    if (next->wd != record.wd || next->name != record.name) continue;
    // A creation's writes on the way to the close say nothing of the entry;
    // a later write stands for an earlier one.
    if ((next->mask & IN_MODIFY) != 0) {
      if (modification) return true;
      continue;
    }
    // Anything else about the entry first (a removal, a rename over it)
    // leaves the record to stand on its own.
    return (next->mask & IN_CLOSE_WRITE) != 0;
  }
  return false;
}

Op OpFromInotifyMask(uint32_t mask) {
  Op op = Op::None;
  if ((mask & IN_CREATE) != 0) op |= Op::Create;
  if ((mask & IN_MOVED_TO) != 0) op |= Op::Move;
  if ((mask & IN_CLOSE_WRITE) != 0) op |= Op::Write;
  if ((mask & IN_MODIFY) != 0) op |= Op::Modify;
  // Each bit is taken on its own, so a mask with several bits gives several Ops; the watched
  // directory's own events share the Ops of its entries.
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) op |= Op::Remove;
  if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) op |= Op::Rename;
  if ((mask & IN_ATTRIB) != 0) op |= Op::Chmod;
  if ((mask & IN_ISDIR) != 0) op |= Op::IsDir;
  return op;
}

std::vector<WatchTable::Slot>::iterator WatchTable::find(int32_t wd) {
  // slots_ stays sorted by watch descriptor, so a binary search finds one.
  auto it = std::lower_bound(slots_.begin(), slots_.end(), wd, [](const Slot& slot, int32_t key) { return slot.wd < key; });
  return it != slots_.end() && it->wd == wd ? it : slots_.end();
}

void WatchTable::Store(int32_t wd, std::string_view path, uint32_t tag) {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), wd, [](const Slot& slot, int32_t key) { return slot.wd < key; });
  if (it != slots_.end() && it->wd == wd) {
    if (it->length != kForgotten) {
      // Adding the same directory again gives the same descriptor: usually nothing changes.
      if (std::string_view(texts_).substr(it->offset, it->length) == path && it->tag == tag) return;
      // A changed path is appended anew and the old text counted as garbage until compaction.
      garbage_ += it->length;
      untag(it->tag);
    } else {
      --forgotten_;
    }
  } else {
    it = slots_.insert(it, Slot{wd, 0, 0, 0});
  }
  it->offset = texts_.size();
  it->length = static_cast<uint32_t>(path.size());
  it->tag = tag;
  // byTag_ counts live watches per tag; each replacement or forgetting gives its count back
  // through untag, which drops a tag at zero.
  ++byTag_[tag];
  texts_.append(path);
  compactIfWasteful();
}

void WatchTable::untag(uint32_t tag) {
  auto count = byTag_.find(tag);
  if (count != byTag_.end() && --count->second == 0) byTag_.erase(count);
}

size_t WatchTable::Tagged(uint32_t tag) const {
  auto count = byTag_.find(tag);
  return count == byTag_.end() ? 0 : count->second;
}

std::vector<uint32_t> WatchTable::Tags() const {
  std::vector<uint32_t> tags;
  tags.reserve(byTag_.size());
  for (const auto& [tag, count] : byTag_) tags.push_back(tag);
  return tags;
}

std::string WatchTable::PathOf(const InotifyRecord& record) {
  std::string path;
  if (auto it = find(record.wd); it != slots_.end() && it->length != kForgotten) {
    path.reserve(it->length + 1 + record.name.size());
    path.assign(texts_, it->offset, it->length);
    // The deletion's own record still gets the path; only later records of this descriptor find it
    // forgotten.
    if ((record.mask & IN_DELETE_SELF) != 0) {
      garbage_ += it->length;
      it->length = kForgotten;
      ++forgotten_;
      untag(it->tag);
      compactIfWasteful();
    }
  }
  if (!record.name.empty()) {
    path += '/';
    path += record.name;
  }
  return path;
}

void WatchTable::compactIfWasteful() {
  // Example: a 10000-byte text with 5000 garbage bytes is rebuilt; 3000 garbage bytes never are,
  // whatever the text's size.
  if (garbage_ < 4096 || garbage_ * 2 < texts_.size()) return;
  std::vector<Slot> slots;
  slots.reserve(slots_.size() - forgotten_);
  std::string texts;
  texts.reserve(texts_.size() - garbage_);
  for (const Slot& slot : slots_) {
    if (slot.length == kForgotten) continue;
    slots.push_back(Slot{slot.wd, slot.length, texts.size(), slot.tag});
    texts.append(texts_, slot.offset, slot.length);
  }
  slots_ = std::move(slots);
  texts_ = std::move(texts);
  garbage_ = 0;
  forgotten_ = 0;
}

bool PathExistence::Exists(const std::string& path) {
  // A one-path cache: the same path twice running costs one lstat, which does not follow a final
  // link, so a dangling link counts as there.
  if (path != last_ || last_.empty()) {
    struct stat status;
    // Any outcome but "not there" counts as there.
    lastExists_ = ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
    last_ = path;
  }
  return lastExists_;
}

std::optional<Event> EventFromRecord(const InotifyRecord& record, std::string path, PathExistence* existence) {
  if ((record.mask & IN_IGNORED) != 0) return std::nullopt;
  Event event{std::move(path), OpFromInotifyMask(record.mask), {}};
  // Removals and renames are exempt, since their path is expected to be gone.
  if (existence != nullptr && !HasAny(event.Op, Op::Remove | Op::Rename) && !existence->Exists(event.Name)) {
    return std::nullopt;
  }
  return event;
}

}  // namespace kernmon
