/*
 * Tests MatchShellPattern and EscapeShellPattern. MatchShellPattern matches a whole name against a
 * shell pattern byte by byte and returns a Result that fails with ErrBadPattern when the pattern
 * is malformed. The text returned by EscapeShellPattern must match its input exactly.
 */
#include "patterns/shell_pattern.h"

#include <gtest/gtest.h>

namespace patterns {
namespace {

TEST(MatchShellPattern, FollowsShellRules) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},  // "*" never spans "/"
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"?", "/", false},
      {"a?b", "a/b", false},
      {"a???b", "a\xe2\x98\xba" "b", true},  // bytes, not characters
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a[/]b", "a/b", true},  // a class may hold "/"
      {"a[^x]b", "a/b", true},
      {"[c-a]", "b", false},  // a reversed range holds nothing
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\^x]", "^", true},
      {"/home/*/", "/home/bob/", true},
      {"/home/*/", "/home/bob/x/", false},
  };
  for (const Case& c : cases) {
    common::Result<bool> got = MatchShellPattern(c.pattern, c.name);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " vs " << c.name;
  }
}

// Stars before a part that fails: a search that tried every combination of
// their spans would not end in any reasonable time.
TEST(MatchShellPattern, ManyStarsBeforeAFailingPartStillAnswer) {
  // The name lacks the final "b" or "x", so the match must fail promptly despite the many stars.
  const std::string run(80, 'a');
  const std::string stars = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string questions = "?*?**?**?**?*?**?*?*?*?*?*?*?*?*?*?*?*?*";
  EXPECT_EQ(MatchShellPattern(stars, run), false);
  EXPECT_EQ(MatchShellPattern(stars, run + "b"), true);
  EXPECT_EQ(MatchShellPattern(questions + "x", run), false);
  EXPECT_EQ(MatchShellPattern(questions + "x", run + "x"), true);
}

// A malformed pattern fails even when the name mismatches before the fault is reached, as "z*[a"
// does against "b". Empty classes, a loose "-" in a class and a trailing backslash all count as
// malformed.
TEST(MatchShellPattern, MalformedPatternFailsWhicheverWayTheComparisonGoes) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
  };
  const Case cases[] = {
      {"[", "a"},       {"[^", "a"},       {"[^bc", "a"},  {"a[", "a"},     {"x[", "a"},
      {"*[", "x"},      {"a\\", "a"},      {"[]a]", "]"},  {"[]", ""},      {"[-x]", "x"},
      {"[x-]", "x"},    {"[a-b-c]", "a"},  {"[a-\\", "a"}, {"[\\", "a"},    {"z*[a", "b"},
      {"a[b]c[", "xbc"},
  };
  for (const Case& c : cases) {
    common::Result<bool> got = MatchShellPattern(c.pattern, c.name);
    ASSERT_FALSE(got) << c.pattern;
    EXPECT_TRUE(common::Is(got.error(), ErrBadPattern)) << c.pattern;
    EXPECT_EQ(got.error().Message(), "syntax error in pattern");
  }
}

// Each escaped text must match itself, and must match the other name only when that name equals
// the text. The case "/srv/[" shows that escaping turns a malformed pattern into a valid one.
TEST(EscapeShellPattern, MatchesTheTextAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view other;  // a name the unescaped text would match as a pattern, or is malformed for
  };
  const Case cases[] = {
      {"/home/a[1]/", "/home/a1/"}, {"/srv/*/www", "/srv/x/www"}, {"/srv/site?", "/srv/sites"},
      {"/srv/[", "/srv/["},         {"/a\\b", "/ab"},              {"/plain/dir", "/plain/dirt"},
  };
  for (const Case& c : cases) {
    const std::string pattern = EscapeShellPattern(c.text);
    common::Result<bool> same = MatchShellPattern(pattern, c.text);
    ASSERT_TRUE(same) << pattern;
    EXPECT_TRUE(*same) << pattern;
    common::Result<bool> other = MatchShellPattern(pattern, c.other);
    ASSERT_TRUE(other) << pattern;
    EXPECT_EQ(*other, c.other == c.text) << pattern;
  }
  // Each of "*", "?", "[", "]" and backslash gets a backslash in front of it.
  EXPECT_EQ(EscapeShellPattern("a*b?[c]\\"), "a\\*b\\?\\[c\\]\\\\");
}

}  // namespace
}  // namespace patterns
