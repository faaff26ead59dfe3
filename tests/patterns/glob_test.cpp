/*
 * Tests the glob parser and the GlobTree built from parsed globs. ParseGlob turns a glob into
 * TreeChars (a byte, "?", "*" or a class) and reports malformed input with a position. Classes are
 * rendered in a sorted, range-compressed form, so equal sets compare and key equal.
 * TreeChar::Start yields the input positions where one char can end a match. GlobTree::Add files
 * globs into a tree whose Match answers Match, PartialMatch or NoMatch for a path, and whose
 * LiteralPrefixes lists each stored glob's leading literal run.
 */
#include "patterns/glob.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace patterns {
namespace {

using ::testing::UnorderedElementsAre;

// Concatenates each char's String so a parse can be compared with expected text.
std::string Render(const std::vector<TreeChar>& chars) {
  std::string text;
  for (const TreeChar& c : chars) text += c.String();
  return text;
}

// A parse failure is only a non-fatal expectation; that glob is skipped and the rest still go into
// the tree.
GlobTree TreeOf(std::initializer_list<std::string_view> globs) {
  GlobTree tree;
  for (std::string_view glob : globs) {
    common::Result<std::vector<TreeChar>> chars = ParseGlob(glob);
    EXPECT_TRUE(chars) << glob;
    if (chars) tree.Add(*chars);
  }
  return tree;
}

// A trailing NUL makes a file glob end exactly there: "/etc/passwd\0" matches that file but not
// "/etc/passwd2" or "/etc/passwd/".
std::string WithZero(std::string path) { return path + '\0'; }

TEST(ParseGlob, ReportsMalformedGlobsWithPosition) {
  struct Case {
    std::string_view glob;
    std::string_view error;
  };
  // Escape errors point at the backslash, unterminated classes at the byte after "[", and bad
  // ranges at the range's first byte. In "[ab-]" the "-" takes "]" as its range end, so the range
  // is b-] and its first byte is at 2.
  const Case cases[] = {
      {"a\\", "pos 1: unterminated escape sequence"},
      {"[abc", "pos 1: unterminated character class"},
      {"x[z-a]", "pos 2: wrong range"},
      {"[a-]", "pos 1: wrong range"},  // "]" is below "a"
      {"[ab-]", "pos 2: wrong range"},
      {"[", "pos 1: unterminated character class"},
      {"ab[", "pos 3: unterminated character class"},
      {"[^", "pos 1: unterminated character class"},
      {"/x/[a\\", "pos 5: unterminated escape sequence"},
  };
  for (const Case& c : cases) {
    common::Result<std::vector<TreeChar>> chars = ParseGlob(c.glob);
    ASSERT_FALSE(chars) << c.glob;
    EXPECT_EQ(chars.error().Message(), c.error) << c.glob;
  }
}

TEST(ParseGlob, ParsesCharactersAndCanonicalClasses) {
  struct Case {
    std::string_view glob;
    std::string_view rendered;
  };
  // Runs of three or more consecutive members render as x-y ("[abcef]" gives "[a-cef]"), while two
  // stay listed ("[ab]"). Members "]", "-" and "\" are escaped, and "^" is escaped only when it
  // would come first, so "[x^]" renders as "[\^x]" but "[x^A]" as "[A^x]".
  const Case cases[] = {
      {"/home/*/public_html/", "/home/*/public_html/"},
      {"a?b", "a?b"},
      {"\\*\\[x\\\\", "*[x\\"},  // escapes give literal bytes
      {"]/", "]/"},
      {"[abcef]", "[a-cef]"},
      {"[fecba]", "[a-cef]"},
      {"[ab]", "[ab]"},
      {"[^-]", "[^]"},  // a lone "-" is no member
      {"[^\\-]", "[^\\-]"},
      {"[]", "[]"},
      {"[^]", "[^]"},
      {"[A-]]", "[A-\\]]"},
      {"[\\]a]", "[\\]a]"},
      {"[a-c-e]", "[a-ce]"},  // a "-" outside x-y is skipped
      {"[x^]", "[\\^x]"},  // told apart from the negation of [x]
      {"[^^x]", "[^^x]"},
      {"[x^A]", "[A^x]"},
      {"[a-a]", "[a]"},
      {"[\\\\]", "[\\\\]"},
  };
  for (const Case& c : cases) {
    common::Result<std::vector<TreeChar>> chars = ParseGlob(c.glob);
    ASSERT_TRUE(chars) << c.glob << ": " << chars.error().Message();
    EXPECT_EQ(Render(*chars), c.rendered) << c.glob;
  }
}

TEST(ParseCharClass, GivesThePositionAfterTheClass) {
  // The start position is just after "["; Next is the index past "]", here 5 in "x[ab]y".
  common::Result<ParsedClass> parsed = ParseCharClass("x[ab]y", 2);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Next, 5u);
  EXPECT_EQ(parsed->Class.String(), "[ab]");
  EXPECT_FALSE(ParseCharClass("x[", 2));
}

TEST(TreeChar, EqualityAndKeys) {
  // Parsing from 0 treats the text as already inside the class; a leading "^" negates it.
  const TreeChar ab = ParseCharClass("ab]", 0)->Class;
  const TreeChar ba = ParseCharClass("ba]", 0)->Class;
  const TreeChar notAb = ParseCharClass("^ab]", 0)->Class;
  EXPECT_TRUE(ab.Equal(ba));
  EXPECT_FALSE(ab.Equal(notAb));
  // Key agrees with Equal: the same members in any order share a key, and negation changes it.
  EXPECT_EQ(ab.Key(), ba.Key());
  EXPECT_NE(ab.Key(), notAb.Key());
  EXPECT_TRUE(TreeChar::Star().Equal(TreeChar::Star()));
  EXPECT_FALSE(TreeChar::Star().Equal(TreeChar::Question()));
  EXPECT_NE(TreeChar::Star().Key(), TreeChar::Question().Key());
  EXPECT_TRUE(TreeChar::Byte('a').Equal(TreeChar::Byte('a')));
  EXPECT_FALSE(TreeChar::Byte('a').Equal(TreeChar::Byte('b')));
}

std::vector<size_t> AllCandidates(const TreeChar& c, std::string_view input, size_t position) {
  std::vector<size_t> positions;
  Candidates candidates = c.Start(input, position);
  for (size_t q; candidates.Next(q);) positions.push_back(q);
  size_t q;
  // Calling Next once more after the loop checks that an exhausted iterator stays exhausted.
  EXPECT_FALSE(candidates.Next(q));  // exhausted stays exhausted
  return positions;
}

TEST(TreeChar, StartGivesCandidatePositions) {
  using V = std::vector<size_t>;
  EXPECT_EQ(AllCandidates(TreeChar::Byte('a'), "xa", 1), V{2});
  EXPECT_EQ(AllCandidates(TreeChar::Byte('a'), "xa", 0), V{});
  EXPECT_EQ(AllCandidates(TreeChar::Byte('a'), "xa", 2), V{});
  EXPECT_EQ(AllCandidates(TreeChar::Question(), "a/", 0), V{1});
  EXPECT_EQ(AllCandidates(TreeChar::Question(), "a/", 1), V{});  // "?" never matches "/"
  // "*" offers its longest span first and never crosses "/": from 1 in "/abc/d" it gives 4, 3, 2,
  // 1. Standing on a "/", as in "a/" from 1, only the empty span 1 is left.
  EXPECT_EQ(AllCandidates(TreeChar::Star(), "/abc/d", 1), (V{4, 3, 2, 1}));
  EXPECT_EQ(AllCandidates(TreeChar::Star(), "abc", 0), (V{3, 2, 1, 0}));
  EXPECT_EQ(AllCandidates(TreeChar::Star(), "a/", 1), V{1});
  const TreeChar notA = ParseCharClass("^a]", 0)->Class;
  const TreeChar slash = ParseCharClass("/]", 0)->Class;
  // Unlike "?", a negated class can match "/".
  EXPECT_EQ(AllCandidates(notA, "/", 0), V{1});  // a negated class may match "/"
  EXPECT_EQ(AllCandidates(notA, "a", 0), V{});
  EXPECT_EQ(AllCandidates(slash, "/", 0), V{1});
  EXPECT_EQ(AllCandidates(ParseCharClass("]", 0)->Class, "a", 0), V{});          // [] matches nothing
  EXPECT_EQ(AllCandidates(ParseCharClass("^]", 0)->Class, "/", 0), V{1});        // [^] matches any byte
}

TEST(GlobTree, MatchesDirectoriesFilesAndGlobs) {
  struct Case {
    std::vector<std::string_view> globs;
    std::string input;
    MatchResult want;
  };
  const std::string passwd = WithZero("/etc/passwd");
  // Match means some glob ended within the input, so a directory glob covers its whole subtree.
  // PartialMatch means the input ran out while still a prefix of some glob, as "/" for "/home/".
  // Any other outcome is NoMatch, as "/homer/" for "/home/".
  const Case cases[] = {
      {{"/home/"}, "/home/", MatchResult::Match},
      {{"/home/"}, WithZero("/home/user/a.php"), MatchResult::Match},
      {{"/home/"}, "/", MatchResult::PartialMatch},
      {{"/home/"}, "/var/", MatchResult::NoMatch},
      {{"/home/"}, "/homer/", MatchResult::NoMatch},
      {{passwd}, passwd, MatchResult::Match},
      {{passwd}, "/etc/", MatchResult::PartialMatch},
      {{passwd}, "/etc/passwd/", MatchResult::NoMatch},
      {{passwd}, WithZero("/etc/passwd2"), MatchResult::NoMatch},
      {{"/home/*/public_html/"}, "/home/bob/", MatchResult::PartialMatch},
      {{"/home/*/public_html/"}, "/home/bob/public_html/", MatchResult::Match},
      {{"/home/*/public_html/"}, WithZero("/home/bob/public_html/x/y.php"), MatchResult::Match},
      {{"/home/*/public_html/"}, "/home/a/b/public_html/", MatchResult::NoMatch},
      {{"/home/*/public_html/"}, "/home/", MatchResult::PartialMatch},
      {{"/tmp/*/"}, "/tmp/", MatchResult::PartialMatch},  // ends inside the chain
      {{"/x/abc*/", "/x/abcd/", "/x/abd/"}, "/x/abczz/", MatchResult::Match},
      {{"/x/abc*/", "/x/abcd/", "/x/abd/"}, "/x/abd/", MatchResult::Match},
      {{"/x/abc*/", "/x/abcd/", "/x/abd/"}, "/x/abzz/", MatchResult::NoMatch},
      {{"/x/abc*/", "/x/abcd/", "/x/abd/"}, "/x/abc/", MatchResult::Match},  // "*" spans nothing
      {{"/a?/"}, "/a//", MatchResult::NoMatch},
      {{"/a[^x]/"}, "/a//", MatchResult::Match},
      {{"/h/*x*y/"}, "/h/axbxcy/", MatchResult::Match},  // backtracking over both spans
      {{"/h/*x*y/"}, "/h/axbxc/", MatchResult::NoMatch},
      {{"/h/[ab]*/", "/h/a*z/"}, "/h/ab/", MatchResult::Match},  // glob children all tried
      {{"/h/a*z/", "/h/ab/"}, "/h/abz/", MatchResult::Match},     // the byte child fails, the glob child matches
      {{"/h/a*z/", "/h/ab/"}, "/h/abc", MatchResult::PartialMatch},
      {{""}, "/anything/", MatchResult::Match},  // an empty pattern covers everything
      {{"/a/", "/b/"}, "/", MatchResult::PartialMatch},
      {{"/[x^]/", "/[^x]/"}, "/a/", MatchResult::Match},  // two classes, two children
      {{"/[x^]/", "/[^x]/"}, "/^/", MatchResult::Match},
      {{"/[x^]/", "/[^x]/"}, "/x/", MatchResult::Match},
  };
  for (const Case& c : cases) {
    GlobTree tree;
    for (std::string_view glob : c.globs) tree.Add(*ParseGlob(glob));
    // The tree's String is added to the failure message so the node layout behind a wrong answer
    // is visible.
    EXPECT_EQ(tree.Match(c.input), c.want) << "input " << c.input << " tree " << tree.String();
  }
}

// Stars before a part that fails: a search that tried every combination of
// their spans would not end in any reasonable time (over 10^19 of them here).
TEST(GlobTree, ManyStarsBeforeAFailingPartStillAnswer) {
  struct Case {
    std::string glob;
    std::string input;
    MatchResult want;
  };
  const std::string run(40, 'a');
  const Case cases[] = {
      {"/h/" + std::string(30, '*') + "[x]/", "/h/" + run + "/", MatchResult::NoMatch},
      {"/h/" + std::string(30, '*') + "[x]/", "/h/" + run + "x/", MatchResult::Match},
      {"/h/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b/", "/h/" + run + run + "/", MatchResult::NoMatch},
      {"/h/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b/", "/h/" + run + run + "b/", MatchResult::Match},
  };
  for (const Case& c : cases) {
    GlobTree tree;
    tree.Add(*ParseGlob(c.glob));
    EXPECT_EQ(tree.Match(c.input), c.want) << c.glob << " " << c.input;
  }
}

TEST(GlobTree, EmptyTreeMatchesNothing) {
  GlobTree tree;
  // With nothing added even "" is NoMatch, unlike a tree holding the empty glob, which matches
  // everything.
  for (std::string_view input : {"", "/", "/home/"}) EXPECT_EQ(tree.Match(input), MatchResult::NoMatch);
  EXPECT_TRUE(tree.LiteralPrefixes().empty());
  EXPECT_EQ(tree.String(), "{nil}");
}

TEST(GlobTree, ShorterPatternReplacesLongerOnes) {
  GlobTree tree = TreeOf({"/a/b/", "/a/c/"});
  EXPECT_EQ(tree.String(), R"({"/a/" {"b": {"b/" {} } }, "c": {"c/" {} } }, } } })");
  // A glob that is a prefix of stored globs replaces their subtrees. The later "/a/x/" is not
  // stored because "/a/" already covers it.
  tree.Add(*ParseGlob("/a/"));
  EXPECT_EQ(tree.String(), R"({"/a/" {} } })");
  tree.Add(*ParseGlob("/a/x/"));
  EXPECT_EQ(tree.String(), R"({"/a/" {} } })");
  EXPECT_EQ(tree.Match("/a/zz/"), MatchResult::Match);
}

TEST(GlobTree, SplitsAndFilesGlobChildrenBelowTheirNode) {
  // The shared run "/x/ab" splits on "c" and "d"; under "c" the byte child "d" and the glob child
  // "*" are filed separately.
  GlobTree tree = TreeOf({"/x/abc*/", "/x/abcd/", "/x/abd/"});
  EXPECT_EQ(tree.String(),
            R"({"/x/ab" {"c": {"c" {"d": {"d/" {} } }, } "*": {"*/" {} } }, } }, "d": {"d/" {} } }, } } })");
}

TEST(GlobTree, LiteralPrefixes) {
  EXPECT_THAT(TreeOf({"/home/a/", "/home/*/x/"}).LiteralPrefixes(), UnorderedElementsAre("/home/", "/home/a/"));
  EXPECT_THAT(TreeOf({"/home/*/x/"}).LiteralPrefixes(), UnorderedElementsAre("/home/"));
  EXPECT_THAT(TreeOf({"/a/b[xy]/", "/a/c/"}).LiteralPrefixes(), UnorderedElementsAre("/a/b", "/a/c/"));
  // A glob that starts with a wildcard contributes the empty prefix.
  EXPECT_THAT(TreeOf({"*"}).LiteralPrefixes(), UnorderedElementsAre(""));
}

}  // namespace
}  // namespace patterns
