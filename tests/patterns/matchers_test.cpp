/*
 * Tests the path matchers: GlobTreeMatcher, built from literal directories, files or glob
 * patterns; RegexpMatcher, built by ToRegexpMatchers; Matchers, which combines shared members; and
 * single GlobMatcher patterns. Directory queries return a three-valued MatchResult, where
 * PartialMatch marks an ancestor of something that could match, while file queries answer yes or
 * no. LiteralPrefixes is checked for each kind. CapturedLog redirects logging into a shared list
 * of lines, and FixedMatcher gives one fixed answer.
 */
#include "patterns/matchers.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "patterns/shell_pattern.h"

namespace patterns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Collects log lines for the test's duration, then restores the default output.
class CapturedLog : public logging::Output {
 public:
  // Held by shared_ptr so the test can still read the lines after logging::SetOutput has taken the
  // CapturedLog itself as a unique_ptr.
  struct Lines {
    std::vector<std::string> lines;
  };
  // Call before the code under test logs, and reset the output with logging::SetOutput(nullptr)
  // before reading the returned lines.
  static std::shared_ptr<Lines> Install() {
    auto lines = std::make_shared<Lines>();
    logging::SetOutput(std::make_unique<CapturedLog>(lines));
    return lines;
  }
  explicit CapturedLog(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
  void Write(std::string_view line) override { lines_->lines.emplace_back(line); }

 private:
  std::shared_ptr<Lines> lines_;
};

// Answers the same for every path, offering no prefixes.
class FixedMatcher final : public Matcher {
 public:
  explicit FixedMatcher(MatchResult result) : result_(result) {}
  MatchResult MatchDirectory(std::string_view) const override { return result_; }
  // Only Match counts for a file; PartialMatch and NoMatch both give false.
  bool MatchFile(std::string_view) const override { return result_ == MatchResult::Match; }

 private:
  MatchResult result_;
};

// A value outside the enumeration, here 7, gives "unknown" instead of failing.
TEST(MatchResultName, NamesEveryValue) {
  EXPECT_EQ(MatchResultName(MatchResult::NoMatch), "NoMatch");
  EXPECT_EQ(MatchResultName(MatchResult::PartialMatch), "PartialMatch");
  EXPECT_EQ(MatchResultName(MatchResult::Match), "Match");
  EXPECT_EQ(MatchResultName(static_cast<MatchResult>(7)), "unknown");
}

// Matching works on whole components, so "/var/wwwx" is NoMatch. The entry itself, with or without
// a trailing slash, and everything below it are Match, and its ancestors up to "/" are
// PartialMatch. The directory's own path is not a file match.
TEST(GlobTreeMatcher, DirectoryEntryCoversEverythingBelow) {
  GlobTreeMatcher m;
  m.AddDirectory("/var/www");
  EXPECT_EQ(m.MatchDirectory("/var/www"), MatchResult::Match);
  EXPECT_EQ(m.MatchDirectory("/var/www/"), MatchResult::Match);
  EXPECT_EQ(m.MatchDirectory("/var/www/a"), MatchResult::Match);
  EXPECT_EQ(m.MatchDirectory("/var"), MatchResult::PartialMatch);
  EXPECT_EQ(m.MatchDirectory("/"), MatchResult::PartialMatch);
  EXPECT_EQ(m.MatchDirectory("/var/wwwx"), MatchResult::NoMatch);
  EXPECT_TRUE(m.MatchFile("/var/www/a/b.php"));
  EXPECT_FALSE(m.MatchFile("/var/www"));
  EXPECT_FALSE(m.MatchFile("/var/wwwa.php"));
}

// The ancestors of the file are PartialMatch, but the file's own path asked as a directory is
// NoMatch.
TEST(GlobTreeMatcher, FileEntryMatchesThatFileOnly) {
  GlobTreeMatcher m;
  m.AddFile("/etc/hosts");
  EXPECT_TRUE(m.MatchFile("/etc/hosts"));
  EXPECT_FALSE(m.MatchFile("/etc/hosts2"));
  EXPECT_FALSE(m.MatchFile("/etc/host"));
  EXPECT_FALSE(m.MatchFile("/etc/hosts/x"));
  EXPECT_EQ(m.MatchDirectory("/etc"), MatchResult::PartialMatch);
  EXPECT_EQ(m.MatchDirectory("/"), MatchResult::PartialMatch);
  EXPECT_EQ(m.MatchDirectory("/etc/hosts"), MatchResult::NoMatch);
}

// AddDirectory takes the text literally: "*", "[" and backslash are plain characters here.
TEST(GlobTreeMatcher, LiteralEntriesKeepGlobCharacters) {
  GlobTreeMatcher m;
  m.AddDirectory("/srv/*");
  m.AddDirectory("/opt/[a]\\");
  EXPECT_EQ(m.MatchDirectory("/srv/x"), MatchResult::NoMatch);
  EXPECT_EQ(m.MatchDirectory("/srv/*"), MatchResult::Match);
  EXPECT_EQ(m.MatchDirectory("/opt/a"), MatchResult::NoMatch);
  EXPECT_EQ(m.MatchDirectory("/opt/[a]\\"), MatchResult::Match);
}

// Each entry is a shell pattern over directory components, and a trailing slash is optional. A
// tree built with no entries matches nothing, not even "/".
TEST(GlobTreeMatcher, GlobsAreDirectoryPatterns) {
  GlobTreeMatcher m = NewGlobTreeMatcher({"/home/*/public_html", "/srv/site[0-9]/"});
  EXPECT_EQ(m.MatchDirectory("/home/bob"), MatchResult::PartialMatch);
  EXPECT_EQ(m.MatchDirectory("/home/bob/public_html"), MatchResult::Match);
  EXPECT_TRUE(m.MatchFile("/home/bob/public_html/index.php"));
  EXPECT_FALSE(m.MatchFile("/home/bob/index.php"));
  EXPECT_EQ(m.MatchDirectory("/srv/site4/x"), MatchResult::Match);
  EXPECT_EQ(m.MatchDirectory("/srv/sitex"), MatchResult::NoMatch);
  EXPECT_EQ(NewGlobTreeMatcher({}).MatchDirectory("/"), MatchResult::NoMatch);
  // An empty glob becomes "/": everything.
  EXPECT_TRUE(NewGlobTreeMatcher({""}).MatchFile("/a"));
}

// A glob that fails to parse is logged, shown with its slash appended, and then left out. The tree
// then equals one built without it, both in String() and in every directory answer.
TEST(GlobTreeMatcher, GlobThatDoesNotParseIsLoggedAndLeftOut) {
  const std::shared_ptr<CapturedLog::Lines> log = CapturedLog::Install();
  const GlobTreeMatcher with = NewGlobTreeMatcher({"/home/*/www/", "/a/[b", "/srv/"});
  const GlobTreeMatcher without = NewGlobTreeMatcher({"/home/*/www/", "/srv/"});
  logging::SetOutput(nullptr);
  EXPECT_THAT(log->lines, ElementsAre(R"(failed to parse glob "/a/[b/": pos 4: unterminated character class)"));
  EXPECT_EQ(with.String(), without.String());
  for (std::string_view path : {"/", "/a", "/a/b", "/a/[b", "/home/x/www", "/srv/q"}) {
    EXPECT_EQ(with.MatchDirectory(path), without.MatchDirectory(path)) << path;
  }
}

TEST(GlobTreeMatcher, LiteralPrefixesAreCutBeforeTheLastSlash) {
  EXPECT_THAT(NewGlobTreeMatcher({"/home/a/", "/home/*/x/"}).LiteralPrefixes(),
              UnorderedElementsAre("/home", "/home/a"));
  EXPECT_THAT(NewGlobTreeMatcher({"/home/*/public_html/"}).LiteralPrefixes(), ElementsAre("/home"));
  EXPECT_THAT(NewGlobTreeMatcher({"/"}).LiteralPrefixes(), ElementsAre(""));
  EXPECT_THAT(NewGlobTreeMatcher({"*/x/"}).LiteralPrefixes(), IsEmpty());  // no "/" in the prefix
  EXPECT_THAT(GlobTreeMatcher().LiteralPrefixes(), IsEmpty());
  GlobTreeMatcher files;
  files.AddFile("/etc/passwd");
  EXPECT_THAT(files.LiteralPrefixes(), ElementsAre("/etc"));
}

// Records a test failure carrying the compile message if the expression does not compile.
RegexpMatcher Regexp(const std::string& expression) {
  common::Result<std::vector<RegexpMatcher>> matchers = ToRegexpMatchers({expression});
  EXPECT_TRUE(matchers) << matchers.error().Message();
  return std::move(matchers->front());
}

// An unanchored expression is searched anywhere in the path, and a directory gets only Match or
// NoMatch.
TEST(RegexpMatcher, SearchesAnywhereAndNeverAnswersPartially) {
  const RegexpMatcher m = Regexp(R"(\.(log|tmp)$|/cache/)");
  EXPECT_TRUE(m.MatchFile("/home/a/error.log"));
  EXPECT_TRUE(m.MatchFile("/home/a/cache/x.php"));
  EXPECT_FALSE(m.MatchFile("/home/a/x.php"));
  EXPECT_EQ(m.MatchDirectory("/home/a/cache/b"), MatchResult::Match);
  EXPECT_EQ(m.MatchDirectory("/home/a/cache"), MatchResult::NoMatch);  // no "/" is appended
  const RegexpMatcher anchored = Regexp("^/home/[^/]+/public_html/");
  EXPECT_EQ(anchored.MatchDirectory("/home"), MatchResult::NoMatch);
  EXPECT_EQ(anchored.MatchDirectory("/home/bob/public_html/"), MatchResult::Match);
  EXPECT_FALSE(anchored.MatchFile("/x/home/bob/public_html/a"));
}

// Compiling stops at the first bad expression, so the message comes from "[" and not from the
// later "(".
TEST(RegexpMatcher, FirstExpressionThatDoesNotCompileFailsTheList) {
  common::Result<std::vector<RegexpMatcher>> matchers = ToRegexpMatchers({"^/a/", "[", "("});
  ASSERT_FALSE(matchers);
  EXPECT_THAT(matchers.error().Message(), ::testing::HasSubstr("missing ]"));
  common::Result<std::vector<RegexpMatcher>> two = ToRegexpMatchers({"^/a/", "b$"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].Expression(), "b$");
}

// Leading "^" characters are skipped, and the text is cut back to the last "/" before the first
// special character. For example, "/srv/a.b/c" stops at "/srv/a" and is cut to "/srv". With no
// slash before that character, as in "a(b)" or "/x|/y", the prefix is empty.
TEST(RegexpMatcher, LiteralPrefixIsTheTextBeforeTheFirstSpecialCharacter) {
  struct Case {
    std::string expression;
    std::string prefix;
  };
  const Case cases[] = {
      {"^/home/[^/]+/public_html/", "/home"},
      {"/var/www/", "/var/www/"},  // not cut when nothing is special
      {R"(.*\.php$)", ""},
      {"^^/srv/a", "/srv/a"},
      {"/srv/a.b/c", "/srv"},
      {"a(b)", ""},
      {"/x|/y", ""},
      {"/x/|/y", "/x"},
  };
  for (const Case& c : cases) EXPECT_THAT(Regexp(c.expression).LiteralPrefixes(), ElementsAre(c.prefix)) << c.expression;
}

// The glob is appended unanchored after "|" with a trailing slash. An alternative that does not
// compile returns false and leaves the expression as it was.
TEST(RegexpMatcher, AddDirectoryGlobJoinsAnAlternative) {
  RegexpMatcher m = Regexp("^/a/");
  ASSERT_TRUE(m.AddDirectoryGlob("/b"));
  EXPECT_EQ(m.Expression(), "^/a/|/b/");
  EXPECT_TRUE(m.MatchFile("/x/b/y"));
  EXPECT_TRUE(m.MatchFile("/a/y"));
  EXPECT_FALSE(m.AddDirectoryGlob("("));
  EXPECT_EQ(m.Expression(), "^/a/|/b/");
}

// In these cases the combined answer is the best of the members' answers. A Matchers with no
// members matches nothing and has no prefixes.
TEST(Matchers, CombinesMembers) {
  GlobTreeMatcher tree = NewGlobTreeMatcher({"/home/*/www/"});
  const auto treePtr = std::make_shared<const GlobTreeMatcher>(std::move(tree));
  const auto regexpPtr = std::make_shared<const RegexpMatcher>(Regexp("^/srv/"));
  const Matchers both({regexpPtr, treePtr});
  EXPECT_EQ(both.MatchDirectory("/home/bob"), MatchResult::PartialMatch);
  EXPECT_EQ(both.MatchDirectory("/srv/x"), MatchResult::Match);
  EXPECT_EQ(both.MatchDirectory("/var"), MatchResult::NoMatch);
  EXPECT_TRUE(both.MatchFile("/home/bob/www/a"));
  EXPECT_TRUE(both.MatchFile("/srv/a"));
  EXPECT_FALSE(both.MatchFile("/home/bob/a"));
  const Matchers none;
  EXPECT_EQ(none.MatchDirectory("/"), MatchResult::NoMatch);
  EXPECT_FALSE(none.MatchFile("/a"));
  EXPECT_THAT(none.LiteralPrefixes(), IsEmpty());
}

// Prefixes come in member order. A member without prefixes, here FixedMatcher, adds nothing.
TEST(Matchers, LiteralPrefixesSkipMembersWithoutThem) {
  const auto plain = std::make_shared<const FixedMatcher>(MatchResult::Match);
  const auto tree = std::make_shared<const GlobTreeMatcher>(NewGlobTreeMatcher({"/home/*/www/"}));
  const auto regexp = std::make_shared<const RegexpMatcher>(Regexp("^/srv/a.b"));
  EXPECT_THAT(Matchers({tree, plain, regexp}).LiteralPrefixes(), ElementsAre("/home", "/srv"));
  EXPECT_THAT(Matchers({plain}).LiteralPrefixes(), IsEmpty());
}

// The comparison goes only as far as the shorter of the pattern and the path. A shorter path that
// fits is PartialMatch, a longer one is Match, and "/" matches everything. Pattern() shows the
// slash appended to "/home".
TEST(GlobMatcher, ComparesAsManyComponentsAsTheShorterHas) {
  struct Case {
    std::string pattern;
    std::string path;
    MatchResult want;
  };
  const Case cases[] = {
      {"/home/user/", "/", MatchResult::PartialMatch},
      {"/home/user", "/home", MatchResult::PartialMatch},
      {"/home/user", "/home/user", MatchResult::Match},
      {"/home/user", "/home/user/site/x", MatchResult::Match},
      {"/home/user", "/var", MatchResult::NoMatch},
      {"/home/user", "/home/userx", MatchResult::NoMatch},
      {"/home/*/", "/home", MatchResult::PartialMatch},
      {"/home/*/", "/home/bob", MatchResult::Match},
      {"/home/*/", "/home/bob/x", MatchResult::Match},
      {"/home/*/", "/var/bob", MatchResult::NoMatch},
      {"/", "/", MatchResult::Match},
      {"/", "/anything", MatchResult::Match},
      {"/h?me/[a-c]*/", "/home/bob/", MatchResult::Match},
      {"/h?me/[a-c]*/", "/home/dan/", MatchResult::NoMatch},
  };
  for (const Case& c : cases) {
    common::Result<MatchResult> got = NewGlobMatcher(c.pattern).MatchDirectory(c.path);
    ASSERT_TRUE(got) << c.pattern << " " << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.path;
  }
  EXPECT_EQ(NewGlobMatcher("/home").Pattern(), "/home/");
}

// Any path deep enough to reach the bad class fails with ErrBadPattern, even when an earlier
// component already differs.
TEST(GlobMatcher, MalformedPatternFailsWhicheverWayTheComparisonGoes) {
  const GlobMatcher m = NewGlobMatcher("/a/[b/");
  for (std::string_view path : {"/a/b", "/x/y", "/a/b/c"}) {
    common::Result<MatchResult> got = m.MatchDirectory(path);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(common::Is(got.error(), ErrBadPattern));
  }
  EXPECT_EQ(m.MatchDirectory("/x/y").error().Message(),
            "MatchShellPattern(filter.pattern=/a/[b/, path=/x/y/) failed: syntax error in pattern");
  // The shallower path is compared with the leading part only, which is well formed.
  EXPECT_EQ(m.MatchDirectory("/a"), MatchResult::PartialMatch);
}

}  // namespace
}  // namespace patterns
