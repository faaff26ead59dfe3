// The paths the realtime scanner collects between two flushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scanner {

// SipHash-2-4 (libsodium's crypto_shorthash) under a key drawn at random
// once per process. Customers choose the names the set holds; with a hash
// whose key they cannot know, they cannot compute names that collide.
size_t KeyedHash(std::string_view path);
// The standard library's hash, whose seed is fixed: for comparison only.
size_t StdHash(std::string_view path);

// A set of paths, each kept once in the order first added, stored in one
// text with an open-addressing table of where each begins. A burst of
// changes fills it with tens of thousands of paths a second; a node-based
// set of separately allocated strings costs more than twice the memory.
class PathSet {
 public:
  // Where a path goes in the table, before the mask to the table's size.
  using Hash = size_t (*)(std::string_view path);
  // Benchmarks compare other hashes through hash.
  explicit PathSet(Hash hash = KeyedHash) : hash_(hash) {}

  // False when the path is there already.
  bool Insert(std::string_view path);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Every path, in the order first added; the views hold until the next
  // Insert or Clear.
  std::vector<std::string_view> Paths() const;
  // Empties the set and gives its memory back.
  void Clear();

  // Slots looked at by every insert so far, rehashing included: with a hash
  // that spreads the paths, a small multiple of the paths inserted.
  uint64_t Probes() const { return probes_; }

 private:
  using Length = uint32_t;  // each path's text is preceded by its length

  std::string_view at(size_t offset) const;
  // Where path is, or the free slot to put it in.
  size_t slotFor(std::string_view path);
  void grow();

  Hash hash_;
  std::string text_;
  std::vector<size_t> slots_;  // 0 when free, else 1 + the offset of a path's length in text_
  size_t count_ = 0;
  uint64_t probes_ = 0;
};

}  // namespace scanner
