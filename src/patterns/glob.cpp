#include "patterns/glob.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace patterns {
namespace {

// A node's run of characters. Most chains are literal bytes only (every path
// entry, most tails of globs); those are kept as a plain byte string, which
// is compact and compared a block at a time.
class Chain {
 public:
  static Chain Of(std::span<const TreeChar> chars) {
    Chain chain;
    chain.globs_ = std::any_of(chars.begin(), chars.end(), [](const TreeChar& c) { return !c.IsByte(); });
    if (chain.globs_) {
      chain.chars_.assign(chars.begin(), chars.end());
    } else {
      chain.bytes_.reserve(chars.size());
      for (const TreeChar& c : chars) chain.bytes_ += static_cast<char>(c.Value());
    }
    return chain;
  }

  size_t Size() const { return globs_ ? chars_.size() : bytes_.size(); }
  bool Literal() const { return !globs_; }
  bool IsByte(size_t k) const { return !globs_ || chars_[k].IsByte(); }
  unsigned char ByteAt(size_t k) const {
    return globs_ ? chars_[k].Value() : static_cast<unsigned char>(bytes_[k]);
  }
  // The character at k when it is a glob character.
  const TreeChar& GlobAt(size_t k) const { return chars_[k]; }
  std::string_view Bytes() const { return bytes_; }

  bool Equal(size_t k, const TreeChar& other) const {
    if (globs_) return chars_[k].Equal(other);
    return other.IsByte() && other.Value() == static_cast<unsigned char>(bytes_[k]);
  }

  Chain Sub(size_t from, size_t to) const {
    if (globs_) return Of(std::span<const TreeChar>(chars_).subspan(from, to - from));
    Chain chain;
    chain.bytes_ = bytes_.substr(from, to - from);
    return chain;
  }

  std::string String() const {
    if (!globs_) return bytes_;
    std::string text;
    for (const TreeChar& c : chars_) text += c.String();
    return text;
  }

 private:
  bool globs_ = false;
  std::string bytes_;            // literal chains
  std::vector<TreeChar> chars_;  // chains holding a glob character
};

// One Match call's search. Node::Match is a pure function of (node, k, p) for
// one input, but stars try every span, so a few stars before a part that
// fails ("ab/*********[x]/" against "ab/" and a run of bytes) would retry the
// same states exponentially often. Past kRememberAfter steps every answer is
// kept, which bounds the search by the number of distinct states; the usual
// lists never get there and pay nothing for it.
struct SearchState {
  const void* node;
  size_t k;
  size_t p;
  bool operator==(const SearchState&) const = default;
};
struct SearchStateHash {
  size_t operator()(const SearchState& s) const {
    size_t h = std::hash<const void*>()(s.node);
    h = h * 31 + s.k;
    return h * 131 + s.p;
  }
};
struct Search {
  static constexpr size_t kRememberAfter = 4096;
  explicit Search(std::string_view text) : input(text) {}
  std::string_view input;
  size_t steps = 0;
  std::unordered_map<SearchState, MatchResult, SearchStateHash> answers;
};

void AppendClassMember(std::string& text, int member) {
  if (member == '-' || member == ']' || member == '\\') text += '\\';
  text += static_cast<char>(member);
}

}  // namespace

// ---- tree characters ----

TreeChar TreeChar::Class(const ByteSet& members, bool negated) {
  TreeChar c(Kind::Class, 0);
  c.negated_ = negated;
  c.members_ = std::make_shared<const ByteSet>(members);
  return c;
}

bool TreeChar::Equal(const TreeChar& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Byte: return byte_ == other.byte_;
    case Kind::Class: return negated_ == other.negated_ && *members_ == *other.members_;
    case Kind::Question:
    case Kind::Star: return true;
  }
  return false;
}

Candidates TreeChar::Start(std::string_view input, size_t position) const {
  const bool more = position < input.size();
  const unsigned char next = more ? static_cast<unsigned char>(input[position]) : 0;
  switch (kind_) {
    case Kind::Byte:
      return more && next == byte_ ? Candidates::One(position + 1) : Candidates::None();
    case Kind::Question:
      return more && next != '/' ? Candidates::One(position + 1) : Candidates::None();
    case Kind::Class:
      return more && (*members_)[next] != negated_ ? Candidates::One(position + 1) : Candidates::None();
    case Kind::Star: {
      const size_t slash = input.find('/', position);
      return Candidates::Span(position, slash == std::string_view::npos ? input.size() : slash);
    }
  }
  return Candidates::None();
}

std::string TreeChar::String() const {
  switch (kind_) {
    case Kind::Byte: return std::string(1, static_cast<char>(byte_));
    case Kind::Question: return "?";
    case Kind::Star: return "*";
    case Kind::Class: break;
  }
  // Members ascending, runs of three or more written as first-last. The text
  // is also the class's key, so it must tell every class apart: a "^" leading
  // the members of a plain class is escaped, else [^x] would name both {^, x}
  // and the negation of {x}.
  std::string text = negated_ ? "[^" : "[";
  const ByteSet& members = *members_;
  int lowest = 0;
  while (lowest < 256 && !members[lowest]) ++lowest;
  if (!negated_ && lowest == '^') text += '\\';
  for (int first = 0; first < 256;) {
    if (!members[first]) {
      ++first;
      continue;
    }
    int last = first;
    while (last + 1 < 256 && members[last + 1]) ++last;
    if (last - first >= 2) {
      AppendClassMember(text, first);
      text += '-';
      AppendClassMember(text, last);
    } else {
      for (int member = first; member <= last; ++member) AppendClassMember(text, member);
    }
    first = last + 1;
  }
  text += ']';
  return text;
}

// ---- parsing ----

common::Result<std::vector<TreeChar>> ParseGlob(std::string_view glob) {
  std::vector<TreeChar> chars;
  chars.reserve(glob.size());
  for (size_t i = 0; i < glob.size();) {
    switch (glob[i]) {
      case '*':
        chars.push_back(TreeChar::Star());
        ++i;
        break;
      case '?':
        chars.push_back(TreeChar::Question());
        ++i;
        break;
      case '[': {
        common::Result<ParsedClass> parsed = ParseCharClass(glob, i + 1);
        if (!parsed) return common::Fail(parsed.error());
        chars.push_back(std::move(parsed->Class));
        i = parsed->Next;
        break;
      }
      case '\\':
        if (i + 1 >= glob.size()) return common::Fail(common::Errorf("pos {}: unterminated escape sequence", i));
        chars.push_back(TreeChar::Byte(static_cast<unsigned char>(glob[i + 1])));
        i += 2;
        break;
      default:
        chars.push_back(TreeChar::Byte(static_cast<unsigned char>(glob[i])));
        ++i;
    }
  }
  return chars;
}

common::Result<ParsedClass> ParseCharClass(std::string_view glob, size_t position) {
  auto unterminated = [&] { return common::Fail(common::Errorf("pos {}: unterminated character class", position)); };
  if (position >= glob.size()) return unterminated();
  size_t i = position;
  const bool negated = glob[i] == '^';
  if (negated) ++i;
  ByteSet members;
  while (i < glob.size()) {
    const unsigned char c = static_cast<unsigned char>(glob[i]);
    if (c == '-') {  // a "-" is a range only as the middle of x-y
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= glob.size()) return common::Fail(common::Errorf("pos {}: unterminated escape sequence", i));
      members.set(static_cast<unsigned char>(glob[i + 1]));
      i += 2;
    } else if (c == ']') {
      return ParsedClass{TreeChar::Class(members, negated), i + 1};
    } else if (i + 2 < glob.size() && glob[i + 1] == '-') {
      const unsigned char last = static_cast<unsigned char>(glob[i + 2]);  // literal, never an escape
      if (last < c) return common::Fail(common::Errorf("pos {}: wrong range", i));
      for (unsigned member = c; member <= last; ++member) members.set(member);
      i += 3;
    } else {
      members.set(c);
      ++i;
    }
  }
  return unterminated();
}

// ---- the tree ----

// Children are held by value, so a walk reaches a child's chain without
// another indirection.
struct GlobTree::Node {
  Chain chain;
  std::string byteKeys;           // ascending
  std::vector<Node> byteNodes;    // byteNodes[i] is filed under byteKeys[i]
  std::vector<std::string> globKeys;  // ascending
  std::vector<Node> globNodes;    // globNodes[i] is filed under globKeys[i]

  bool HasChildren() const { return !byteKeys.empty() || !globKeys.empty(); }
  void ClearChildren() {
    byteKeys.clear();
    byteNodes.clear();
    globKeys.clear();
    globNodes.clear();
  }

  void Add(std::span<const TreeChar> chars);
  void AddToChild(std::span<const TreeChar> rest);
  void File(Node child);
  MatchResult Match(size_t k, size_t p, Search& search) const;
  MatchResult MatchStep(size_t k, size_t p, Search& search) const;
  std::vector<std::string> LiteralPrefixes() const;
  std::string String() const;
};

void GlobTree::Node::Add(std::span<const TreeChar> chars) {
  const size_t common = std::min(chain.Size(), chars.size());
  size_t i = 0;
  while (i < common && chain.Equal(i, chars[i])) ++i;
  if (i == chars.size()) {
    // The new pattern ends at or inside this node and covers all below it.
    chain = chain.Sub(0, i);
    ClearChildren();
    return;
  }
  if (i == chain.Size()) {
    // A leaf already ends a pattern that covers the new one.
    if (HasChildren()) AddToChild(chars.subspan(i));
    return;
  }
  // The chains part inside this node: the rest of it moves to a lower node.
  Node lower;
  lower.chain = chain.Sub(i, chain.Size());
  lower.byteKeys = std::move(byteKeys);
  lower.byteNodes = std::move(byteNodes);
  lower.globKeys = std::move(globKeys);
  lower.globNodes = std::move(globNodes);
  chain = chain.Sub(0, i);
  ClearChildren();
  File(std::move(lower));
  AddToChild(chars.subspan(i));
}

void GlobTree::Node::AddToChild(std::span<const TreeChar> rest) {
  const TreeChar& first = rest.front();
  if (first.IsByte()) {
    const size_t at = byteKeys.find(static_cast<char>(first.Value()));
    if (at != std::string::npos) return byteNodes[at].Add(rest);
  } else {
    const auto at = std::find(globKeys.begin(), globKeys.end(), first.Key());
    if (at != globKeys.end()) return globNodes[static_cast<size_t>(at - globKeys.begin())].Add(rest);
  }
  Node leaf;
  leaf.chain = Chain::Of(rest);
  File(std::move(leaf));
}

void GlobTree::Node::File(Node child) {
  if (child.chain.IsByte(0)) {
    const char key = static_cast<char>(child.chain.ByteAt(0));
    const auto at = std::upper_bound(byteKeys.begin(), byteKeys.end(), key, [](char a, char b) {
                      return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
                    }) - byteKeys.begin();
    byteKeys.insert(byteKeys.begin() + at, key);
    byteNodes.insert(byteNodes.begin() + at, std::move(child));
  } else {
    std::string key = child.chain.GlobAt(0).Key();
    const auto at = std::upper_bound(globKeys.begin(), globKeys.end(), key) - globKeys.begin();
    globKeys.insert(globKeys.begin() + at, std::move(key));
    globNodes.insert(globNodes.begin() + at, std::move(child));
  }
}

MatchResult GlobTree::Node::Match(size_t k, size_t p, Search& search) const {
  if (++search.steps <= Search::kRememberAfter) return MatchStep(k, p, search);
  const SearchState state{this, k, p};
  if (const auto known = search.answers.find(state); known != search.answers.end()) return known->second;
  const MatchResult answer = MatchStep(k, p, search);
  search.answers.emplace(state, answer);
  return answer;
}

MatchResult GlobTree::Node::MatchStep(size_t k, size_t p, Search& search) const {
  const std::string_view input = search.input;
  const size_t size = chain.Size();
  // The literal run.
  if (chain.Literal()) {
    const size_t n = std::min(size - k, input.size() - p);
    if (n != 0 && std::memcmp(chain.Bytes().data() + k, input.data() + p, n) != 0) return MatchResult::NoMatch;
    k += n;
    p += n;
  } else {
    while (p < input.size() && k < size && chain.IsByte(k)) {
      if (chain.ByteAt(k) != static_cast<unsigned char>(input[p])) return MatchResult::NoMatch;
      ++k;
      ++p;
    }
  }
  if (p == input.size()) {
    return k < size || HasChildren() ? MatchResult::PartialMatch : MatchResult::Match;
  }
  // Results are maximised over every alternative; Match is the greatest, so
  // the search may end at the first one without changing the answer.
  MatchResult best = MatchResult::NoMatch;
  if (k < size) {
    Candidates candidates = chain.GlobAt(k).Start(input, p);
    for (size_t q; candidates.Next(q);) {
      best = std::max(best, Match(k + 1, q, search));
      if (best == MatchResult::Match) break;
    }
    return best;
  }
  if (!HasChildren()) return MatchResult::Match;  // the path lies below a matched pattern
  const size_t at = byteKeys.find(input[p]);
  if (at != std::string::npos) {
    best = byteNodes[at].Match(0, p, search);
    if (best == MatchResult::Match) return best;
  }
  for (const Node& child : globNodes) {
    best = std::max(best, child.Match(0, p, search));
    if (best == MatchResult::Match) break;
  }
  return best;
}

std::vector<std::string> GlobTree::Node::LiteralPrefixes() const {
  std::string bytes;
  for (size_t k = 0; k < chain.Size(); ++k) {
    if (!chain.IsByte(k)) return {bytes};
    bytes += static_cast<char>(chain.ByteAt(k));
  }
  std::vector<std::string> prefixes;
  for (const Node& child : byteNodes) {
    for (std::string& below : child.LiteralPrefixes()) prefixes.push_back(bytes + below);
  }
  if (!globKeys.empty() || prefixes.empty()) prefixes.push_back(bytes);
  return prefixes;
}

std::string GlobTree::Node::String() const {
  std::string text = "{\"" + chain.String() + "\" {";
  for (size_t i = 0; i < byteKeys.size(); ++i) {
    text += '"';
    text += byteKeys[i];
    text += "\": " + byteNodes[i].String() + ", ";
  }
  text += "} ";
  for (size_t i = 0; i < globKeys.size(); ++i) text += "\"" + globKeys[i] + "\": " + globNodes[i].String() + ", ";
  text += "} }";
  return text;
}

GlobTree::GlobTree() = default;
GlobTree::~GlobTree() = default;
GlobTree::GlobTree(GlobTree&&) noexcept = default;
GlobTree& GlobTree::operator=(GlobTree&&) noexcept = default;

void GlobTree::Add(std::span<const TreeChar> chars) {
  if (!root_) {
    root_ = std::make_unique<Node>();
    root_->chain = Chain::Of(chars);
    return;
  }
  root_->Add(chars);
}

MatchResult GlobTree::Match(std::string_view input) const {
  if (!root_) return MatchResult::NoMatch;
  Search search(input);
  return root_->Match(0, 0, search);
}

std::vector<std::string> GlobTree::LiteralPrefixes() const {
  return root_ ? root_->LiteralPrefixes() : std::vector<std::string>{};
}

std::string GlobTree::String() const { return root_ ? root_->String() : "{nil}"; }

}  // namespace patterns
