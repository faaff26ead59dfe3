// Path globs parsed into tree characters, and the trie that tests a path
// against many globs in one walk.
//
// Everything is byte-oriented: no encoding is decoded, and "/" is the only
// separator the glob characters know ("*" and "?" never match it, a class may).
//
// Glob syntax: "*" any run of bytes other than "/", "?" one byte other than
// "/", "[...]" a class ("^" first negates, x-y a range, backslash escapes one
// member, "-" elsewhere is ignored), a backslash makes the next byte literal,
// every other byte stands for itself.
#pragma once

#include <bitset>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "patterns/matcher.h"

namespace patterns {

using ByteSet = std::bitset<256>;

// The input positions at which matching may go on once one glob character
// has matched. Next gives them one by one, then false on every later call.
class Candidates {
 public:
  static Candidates None() { return Candidates(0, -1); }
  static Candidates One(size_t position) { return Candidates(position, position); }
  // Every position from last down to first: the longest span first.
  static Candidates Span(size_t first, size_t last) { return Candidates(first, last); }

  bool Next(size_t& position) {
    if (next_ < first_) return false;
    position = static_cast<size_t>(next_--);
    return true;
  }

 private:
  Candidates(size_t first, ptrdiff_t last) : first_(static_cast<ptrdiff_t>(first)), next_(last) {}
  ptrdiff_t first_;
  ptrdiff_t next_;
};

// One character of a parsed glob.
class TreeChar {
 public:
  enum class Kind : unsigned char { Byte, Question, Star, Class };

  static TreeChar Byte(unsigned char value) { return TreeChar(Kind::Byte, value); }
  static TreeChar Question() { return TreeChar(Kind::Question, 0); }
  static TreeChar Star() { return TreeChar(Kind::Star, 0); }
  static TreeChar Class(const ByteSet& members, bool negated);

  bool IsByte() const { return kind_ == Kind::Byte; }
  // The byte of a Byte character.
  unsigned char Value() const { return byte_; }

  // Whether both are the same pattern element.
  bool Equal(const TreeChar& other) const;
  // Where a child whose chain begins with this glob character is filed: its
  // text, which differs between "?", "*" and every class.
  std::string Key() const { return String(); }
  // The positions that follow once this character matched input at position.
  Candidates Start(std::string_view input, size_t position) const;
  // The byte itself, "?", "*", or a class in canonical form ("[a-cef]", "[^\-]").
  std::string String() const;

 private:
  TreeChar(Kind kind, unsigned char byte) : kind_(kind), byte_(byte) {}
  Kind kind_;
  unsigned char byte_;
  bool negated_ = false;
  std::shared_ptr<const ByteSet> members_;  // classes only
};

// Parses glob text; error texts name the byte offset ("pos 3: wrong range").
common::Result<std::vector<TreeChar>> ParseGlob(std::string_view glob);

struct ParsedClass {
  TreeChar Class;
  size_t Next;  // the position just after the closing "]"
};
// Parses a class whose first byte after "[" is at position.
common::Result<ParsedClass> ParseCharClass(std::string_view glob, size_t position);

// A trie of parsed globs. Filled once, then only read: matching keeps its state
// on the stack, so any number of tasks may match against a finished tree.
//
// A pattern that ends at a node covers everything below it, so adding a
// pattern that is a prefix of stored ones replaces them.
class GlobTree {
 public:
  GlobTree();
  ~GlobTree();
  GlobTree(GlobTree&&) noexcept;
  GlobTree& operator=(GlobTree&&) noexcept;

  void Add(std::span<const TreeChar> chars);
  // Callers end a directory path with "/" and a file path with a zero byte.
  // Match: a stored pattern matches input or a leading part of it.
  // PartialMatch: input ends before some pattern is complete.
  MatchResult Match(std::string_view input) const;
  // The literal leading bytes of the stored patterns, each entry once, in no
  // particular order; none for an empty tree.
  std::vector<std::string> LiteralPrefixes() const;
  // The nodes, for diagnostics; "{nil}" for an empty tree.
  std::string String() const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace patterns
