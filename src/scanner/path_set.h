// The paths the realtime scanner collects between two flushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scanner {

// A set of paths, each kept once in the order first added, stored in one
// text with an open-addressing table of where each begins. A burst of
// changes fills it with tens of thousands of paths a second; a node-based
// set of separately allocated strings costs more than twice the memory.
class PathSet {
 public:
  // False when the path is there already.
  bool Insert(std::string_view path);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Every path, in the order first added; the views hold until the next
  // Insert or Clear.
  std::vector<std::string_view> Paths() const;
  // Empties the set and gives its memory back.
  void Clear();

 private:
  using Length = uint32_t;  // each path's text is preceded by its length

  std::string_view at(size_t offset) const;
  // Where path is, or the free slot to put it in.
  size_t slotFor(std::string_view path) const;
  void grow();

  std::string text_;
  std::vector<size_t> slots_;  // 0 when free, else 1 + the offset of a path's length in text_
  size_t count_ = 0;
};

}  // namespace scanner
