/*
 * Keeps each distinct path once in a single growing string, stored as a 4-byte length followed by
 * the path's bytes. Paths are found through an open-addressing table with linear probing, whose
 * slots hold one more than an entry's offset, so 0 means free. Insert doubles the table, from 1024
 * slots, before it would be more than half full. grow rebuilds the slots by walking the stored
 * text in insertion order.
 */
#include "scanner/path_set.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace scanner {
namespace {

constexpr size_t kFirstSlots = 1024;

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

const Key& ProcessKey() {
  static const Key key = [] {
    // Fails only where the system gives no randomness at all, and
    // randombytes_buf would end the process there anyway.
    if (sodium_init() < 0) std::abort();
    Key bytes;
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
  }();
  return key;
}

}  // namespace

size_t KeyedHash(std::string_view path) {
  static_assert(crypto_shorthash_BYTES == sizeof(uint64_t));
  uint64_t hash;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&hash), reinterpret_cast<const unsigned char*>(path.data()),
                   path.size(), ProcessKey().data());
  return hash;
}

size_t StdHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::string_view PathSet::at(size_t offset) const {
  Length length;
  std::memcpy(&length, text_.data() + offset, sizeof length);
  // For "/a" stored at offset 0, bytes 0 to 3 hold 2 and bytes 4 and 5 hold the path, so the next
  // entry starts at offset 6.
  return std::string_view(text_).substr(offset + sizeof length, length);
}

size_t PathSet::slotFor(std::string_view path) {
  const size_t mask = slots_.size() - 1;
  size_t slot = hash_(path) & mask;
  // The probe always ends, because Insert grows the table first and keeps at least half the slots
  // free.
  for (++probes_; slots_[slot] != 0 && at(slots_[slot] - 1) != path; ++probes_) slot = (slot + 1) & mask;
  return slot;
}

bool PathSet::Insert(std::string_view path) {
  const auto length = static_cast<Length>(path.size());  // a path is far shorter than 4 GiB
  // At most half the slots in use keeps the probes short.
  if (2 * (count_ + 1) > slots_.size()) grow();
  const size_t slot = slotFor(path);
  if (slots_[slot] != 0) return false;
  slots_[slot] = text_.size() + 1;
  text_.append(reinterpret_cast<const char*>(&length), sizeof length).append(path);
  ++count_;
  return true;
}

void PathSet::grow() {
  slots_.assign(std::max(kFirstSlots, 2 * slots_.size()), 0);
  const size_t mask = slots_.size() - 1;
  for (size_t offset = 0; offset < text_.size(); offset += sizeof(Length) + at(offset).size()) {
    size_t slot = hash_(at(offset)) & mask;
    for (++probes_; slots_[slot] != 0; ++probes_) slot = (slot + 1) & mask;
    slots_[slot] = offset + 1;
  }
}

std::vector<std::string_view> PathSet::Paths() const {
  std::vector<std::string_view> paths;
  paths.reserve(count_);
  for (size_t offset = 0; offset < text_.size(); offset += sizeof(Length) + paths.back().size()) {
    paths.push_back(at(offset));
  }
  return paths;
}

void PathSet::Clear() {
  // Swapping with empty containers releases their capacity, which clear() would keep. The next
  // Insert starts again from 1024 slots.
  std::string().swap(text_);
  std::vector<size_t>().swap(slots_);
  count_ = 0;
}

}  // namespace scanner
