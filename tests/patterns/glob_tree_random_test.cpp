// The tree against a direct matcher that takes one glob at a time with full
// backtracking, over generated globs and inputs: proves that splitting nodes
// and filing children keep every stored pattern's answer.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patterns/glob.h"

namespace patterns {
namespace {

struct Token {
  enum Kind { Byte, Question, Star, Class } kind;
  unsigned char byte = 0;
  ByteSet members;
  bool negated = false;
};

using Glob = std::vector<Token>;

// Few distinct bytes so that globs share prefixes and split nodes often.
constexpr std::string_view kAlphabet{"ab/*^\0", 6};

std::string Text(const Glob& glob) {
  std::string text;
  for (const Token& t : glob) {
    switch (t.kind) {
      case Token::Byte:
        if (t.byte == '*' || t.byte == '?' || t.byte == '[' || t.byte == '\\') text += '\\';
        text += static_cast<char>(t.byte);
        break;
      case Token::Question: text += '?'; break;
      case Token::Star: text += '*'; break;
      case Token::Class:
        text += t.negated ? "[^" : "[";
        for (int b = 0; b < 256; ++b) {
          if (t.members[b]) {
            text += '\\';
            text += static_cast<char>(b);
          }
        }
        text += ']';
        break;
    }
  }
  return text;
}

// The answer of one glob: Match when it matches the input or a leading part of
// it, PartialMatch when the input ends before the glob does.
MatchResult Reference(const Glob& glob, size_t k, std::string_view input, size_t p) {
  if (p == input.size()) return k < glob.size() ? MatchResult::PartialMatch : MatchResult::Match;
  if (k == glob.size()) return MatchResult::Match;
  const Token& t = glob[k];
  const unsigned char c = static_cast<unsigned char>(input[p]);
  switch (t.kind) {
    case Token::Byte: return c == t.byte ? Reference(glob, k + 1, input, p + 1) : MatchResult::NoMatch;
    case Token::Question: return c != '/' ? Reference(glob, k + 1, input, p + 1) : MatchResult::NoMatch;
    case Token::Class: return t.members[c] != t.negated ? Reference(glob, k + 1, input, p + 1) : MatchResult::NoMatch;
    case Token::Star: {
      MatchResult best = MatchResult::NoMatch;
      for (size_t q = p;; ++q) {
        best = std::max(best, Reference(glob, k + 1, input, q));
        if (q == input.size() || input[q] == '/') break;
      }
      return best;
    }
  }
  return MatchResult::NoMatch;
}

bool SameToken(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Token::Byte) return a.byte == b.byte;
  if (a.kind == Token::Class) return a.members == b.members && a.negated == b.negated;
  return true;
}

// Whether a is b or a leading part of b: a then covers all b matches.
bool Covers(const Glob& a, const Glob& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin(), SameToken);
}

std::string LeadingLiteral(const Glob& glob) {
  std::string bytes;
  for (const Token& t : glob) {
    if (t.kind != Token::Byte) break;
    bytes += static_cast<char>(t.byte);
  }
  return bytes;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  Glob MakeGlob() {
    Glob glob;
    const int length = Below(8);
    for (int i = 0; i < length; ++i) {
      Token t{};
      const int roll = Below(20);
      if (roll < 11) {
        t.kind = Token::Byte;
        t.byte = Byte();
      } else if (roll < 13) {
        t.kind = Token::Question;
      } else if (roll < 16) {
        t.kind = Token::Star;
      } else {
        // Few members of few values, so that classes often meet at one node.
        t.kind = Token::Class;
        t.negated = Below(2) == 0;
        for (int m = Below(2); m >= 0; --m) t.members.set(static_cast<unsigned char>("^a/"[Below(3)]));
      }
      glob.push_back(t);
    }
    return glob;
  }

  std::string MakeInput() {
    std::string input;
    for (int i = Below(10); i > 0; --i) input += static_cast<char>(Byte());
    return input;
  }

  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  unsigned char Byte() { return static_cast<unsigned char>(kAlphabet[static_cast<size_t>(Below(kAlphabet.size()))]); }
  std::mt19937 random_;
};

TEST(GlobTreeRandom, AgreesWithOneGlobAtATime) {
  Generator generate(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::vector<Glob> globs;
    GlobTree tree;
    std::string description;
    for (int n = 1 + generate.Below(10); n > 0; --n) {
      Glob glob = generate.MakeGlob();
      const std::string text = Text(glob);
      common::Result<std::vector<TreeChar>> chars = ParseGlob(text);
      ASSERT_TRUE(chars) << text << ": " << chars.error().Message();
      tree.Add(*chars);
      description += " [" + text + "]";
      globs.push_back(std::move(glob));
    }
    for (int i = 0; i < 40; ++i) {
      const std::string input = generate.MakeInput();
      MatchResult want = MatchResult::NoMatch;
      for (const Glob& glob : globs) want = std::max(want, Reference(glob, 0, input, 0));
      ASSERT_EQ(tree.Match(input), want) << "globs" << description << " input [" << input << "] tree "
                                         << tree.String();
    }
    // Prefixes: the leading literal of every glob that no other glob covers.
    std::set<std::string> wantPrefixes;
    for (size_t i = 0; i < globs.size(); ++i) {
      bool covered = false;
      for (size_t j = 0; j < globs.size() && !covered; ++j) {
        covered = j != i && Covers(globs[j], globs[i]) && (!Covers(globs[i], globs[j]) || j < i);
      }
      if (!covered) wantPrefixes.insert(LeadingLiteral(globs[i]));
    }
    const std::vector<std::string> prefixes = tree.LiteralPrefixes();
    const std::set<std::string> gotPrefixes(prefixes.begin(), prefixes.end());
    ASSERT_EQ(gotPrefixes.size(), prefixes.size()) << "duplicate prefixes; globs" << description;
    ASSERT_EQ(gotPrefixes, wantPrefixes) << "globs" << description << " tree " << tree.String();
  }
}

}  // namespace
}  // namespace patterns
