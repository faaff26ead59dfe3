/*
 * Tests how Config combines five matcher lists, an administrator's ignore and watch, a malware
 * ignore and the suite's own internal ignore and watch, into one answer for a directory or a file.
 * PlainMatcher gives fixed answers so table cases can set each list independently. PrefixMatcher
 * also implements patterns::Storage, which is what LiteralPrefixes needs from both watch lists.
 * HostingConfig builds the lists from real glob and regexp matchers, and later tests check those
 * in precedence, Clone sharing, prefix collection and reads from several threads.
 */
#include "watcher/config.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "patterns/matchers.h"

namespace watcher {
namespace {

using patterns::MatchResult;
using ::testing::ElementsAre;

// Answers the same for every path; offers no literal prefixes.
class PlainMatcher : public patterns::Matcher {
 public:
  // The path is ignored: every directory gets directory_ and every file gets file_.
  PlainMatcher(MatchResult directory, bool file) : directory_(directory), file_(file) {}
  MatchResult MatchDirectory(std::string_view) const override { return directory_; }
  bool MatchFile(std::string_view) const override { return file_; }

 private:
  MatchResult directory_;
  bool file_;
};

// A PlainMatcher that also gives literal prefixes.
class PrefixMatcher final : public PlainMatcher, public patterns::Storage {
 public:
  // Matches nothing itself, so in the tests that use it only its prefixes matter.
  explicit PrefixMatcher(std::vector<std::string> prefixes)
      : PlainMatcher(MatchResult::NoMatch, false), prefixes_(std::move(prefixes)) {}
  std::vector<std::string> LiteralPrefixes() const override { return prefixes_; }

 private:
  std::vector<std::string> prefixes_;
};

// Dir answers only for directories and File only for files; the other answer is always no.
patterns::MatcherPtr Dir(MatchResult result) { return std::make_shared<PlainMatcher>(result, false); }
patterns::MatcherPtr File(bool matches) { return std::make_shared<PlainMatcher>(MatchResult::NoMatch, matches); }

constexpr MatchResult No = MatchResult::NoMatch;
constexpr MatchResult Partial = MatchResult::PartialMatch;
constexpr MatchResult Full = MatchResult::Match;

// Rules the table enforces: a full admin or malware ignore gives NoMatch, partial ignores exclude
// nothing, a full admin watch beats an internal ignore, a full internal ignore removes only the
// internal watch, and otherwise the greater of the two watches wins. Example row: admin watch
// Partial, internal ignore Full and internal watch Full give Partial.
TEST(Config, DirectoryPrecedence) {
  struct Case {
    const char* what;
    MatchResult ignoredAdmin, ignoredMalware, watchedAdmin, ignoredInternal, watchedInternal;
    MatchResult want;
  };
  const Case cases[] = {
      {"admin ignore beats admin watch", Full, No, Full, No, Full, No},
      {"malware ignore beats admin watch", No, Full, Full, No, Full, No},
      {"partial ignores do not exclude", Partial, Partial, No, No, Full, Full},
      {"admin watch beats internal ignore", No, No, Full, Full, No, Full},
      {"internal ignore keeps a partial admin watch", No, No, Partial, Full, Full, Partial},
      {"internal ignore beats internal watch", No, No, No, Full, Full, No},
      {"partial internal ignore does not exclude", No, No, No, Partial, Full, Full},
      {"greater of the two watches", No, No, Partial, No, Full, Full},
      {"greater of the two watches, admin", No, No, Partial, No, No, Partial},
      {"internal watch alone", No, No, No, No, Partial, Partial},
      {"nothing watched", No, No, No, No, No, No},
  };
  for (const Case& c : cases) {
    Config config;
    config.IgnoredAdmin = Dir(c.ignoredAdmin);
    config.IgnoredMalware = Dir(c.ignoredMalware);
    config.WatchedAdmin = Dir(c.watchedAdmin);
    config.IgnoredInternal = Dir(c.ignoredInternal);
    config.WatchedInternal = Dir(c.watchedInternal);
    EXPECT_EQ(config.MatchDirectory("/p"), c.want) << c.what;
  }
}

// The same order for files: an admin or malware ignore excludes, an admin watch beats the internal
// ignore, and the internal ignore beats the internal watch.
TEST(Config, FilePrecedence) {
  struct Case {
    const char* what;
    bool ignoredAdmin, ignoredMalware, watchedAdmin, ignoredInternal, watchedInternal;
    bool want;
  };
  const Case cases[] = {
      {"admin ignore beats admin watch", true, false, true, false, true, false},
      {"malware ignore beats admin watch", false, true, true, false, true, false},
      {"admin watch beats internal ignore", false, false, true, true, false, true},
      {"internal ignore beats internal watch", false, false, false, true, true, false},
      {"internal watch alone", false, false, false, false, true, true},
      {"nothing watched", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.IgnoredAdmin = File(c.ignoredAdmin);
    config.IgnoredMalware = File(c.ignoredMalware);
    config.WatchedAdmin = File(c.watchedAdmin);
    config.IgnoredInternal = File(c.ignoredInternal);
    config.WatchedInternal = File(c.watchedInternal);
    EXPECT_EQ(config.MatchFile("/p"), c.want) << c.what;
  }
}

// An unset matcher counts as no match, and setting a single watch list is enough for a result.
TEST(Config, AbsentMatchersMatchNothing) {
  Config config;
  EXPECT_EQ(config.MatchDirectory("/"), MatchResult::NoMatch);
  EXPECT_FALSE(config.MatchFile("/a"));
  config.WatchedInternal = Dir(Full);
  EXPECT_EQ(config.MatchDirectory("/"), MatchResult::Match);
}

// The five lists built as the scanner builds them.
Config HostingConfig() {
  Config config;
  config.WatchedInternal = std::make_shared<const patterns::GlobTreeMatcher>(
      patterns::NewGlobTreeMatcher({"/home/*/public_html/", "/var/www/"}));
  config.WatchedAdmin = std::make_shared<const patterns::GlobTreeMatcher>(
      patterns::NewGlobTreeMatcher({"/home/bob/public_html/cache/keep/"}));
  patterns::GlobTreeMatcher malware;
  // A path without a trailing slash is added as a directory and as a file, so "/var/www/a.php" is
  // excluded both as a file and as a tree.
  for (std::string path : {"/var/www/upload/", "/var/www/a.php"}) {
    malware.AddDirectory(path);
    if (path.back() != '/') malware.AddFile(path);
  }
  config.IgnoredMalware = std::make_shared<const patterns::GlobTreeMatcher>(std::move(malware));
  auto internal = patterns::ToRegexpMatchers({"/cache/"});
  auto admin = patterns::ToRegexpMatchers({R"(\.log$|/tmp/)"});
  // Each conversion yields a single compiled pattern, which front takes.
  EXPECT_TRUE(internal && admin);
  config.IgnoredInternal = std::make_shared<const patterns::RegexpMatcher>(std::move(internal->front()));
  config.IgnoredAdmin = std::make_shared<const patterns::RegexpMatcher>(std::move(admin->front()));
  return config;
}

TEST(Config, RealListsInPrecedence) {
  const Config config = HostingConfig();
  EXPECT_EQ(config.MatchDirectory("/home"), MatchResult::PartialMatch);
  EXPECT_EQ(config.MatchDirectory("/home/alice/public_html"), MatchResult::Match);
  EXPECT_TRUE(config.MatchFile("/home/alice/public_html/x.php"));
  EXPECT_FALSE(config.MatchFile("/home/alice/x.php"));
  // The suite's own ignore, and the administrator's watch that beats it.
  EXPECT_FALSE(config.MatchFile("/home/alice/public_html/cache/x.php"));
  EXPECT_TRUE(config.MatchFile("/home/bob/public_html/cache/keep/x.php"));
  // The internal ignore removes the internal watch here, and the admin watch is only partial above
  // "keep/", so the result is Partial.
  EXPECT_EQ(config.MatchDirectory("/home/bob/public_html/cache/"), MatchResult::PartialMatch);
  // The administrator's ignore beats the administrator's watch.
  EXPECT_FALSE(config.MatchFile("/home/bob/public_html/cache/keep/x.log"));
  // A malware-ignored directory, and a file entry that is also a directory entry.
  EXPECT_EQ(config.MatchDirectory("/var/www/upload"), MatchResult::NoMatch);
  EXPECT_FALSE(config.MatchFile("/var/www/upload/x.php"));
  EXPECT_FALSE(config.MatchFile("/var/www/a.php"));
  EXPECT_FALSE(config.MatchFile("/var/www/a.php/b.php"));
  // Only "a.php" is listed, so its neighbour "b.php" is still watched.
  EXPECT_TRUE(config.MatchFile("/var/www/b.php"));
  EXPECT_EQ(config.MatchDirectory("/var/www"), MatchResult::Match);
}

TEST(Config, CloneSharesMatchersAndChangesOnlyByFields) {
  const Config config = HostingConfig();
  Config clone = config.Clone();
  EXPECT_EQ(clone.WatchedInternal, config.WatchedInternal);
  EXPECT_EQ(clone.IgnoredAdmin, config.IgnoredAdmin);
  // Combining the shared ignore with Dir(Full) makes the clone's internal ignore full; there is no
  // admin watch here, so the clone gives NoMatch while the original still gives Match.
  clone.IgnoredInternal = std::make_shared<const patterns::Matchers>(
      std::vector<patterns::MatcherPtr>{config.IgnoredInternal, Dir(Full)});
  EXPECT_EQ(clone.MatchDirectory("/home/alice/public_html"), MatchResult::NoMatch);
  EXPECT_EQ(config.MatchDirectory("/home/alice/public_html"), MatchResult::Match);
}

// Prefixes from the admin watch come first, then the internal watch's; duplicates are kept and the
// ignore lists are not asked.
TEST(Config, LiteralPrefixesAdminFirstWithDuplicates) {
  Config config;
  config.WatchedAdmin = std::make_shared<PrefixMatcher>(std::vector<std::string>{"/home", "/srv"});
  config.WatchedInternal = std::make_shared<PrefixMatcher>(std::vector<std::string>{"/home", "/var/www"});
  config.IgnoredAdmin = Dir(Full);  // ignore lists play no part
  common::Result<std::vector<std::string>> prefixes = config.LiteralPrefixes();
  ASSERT_TRUE(prefixes);
  EXPECT_THAT(*prefixes, ElementsAre("/home", "/srv", "/home", "/var/www"));
  // The globs give their literal start with no trailing slash: the whole admin path, "/home"
  // before the wildcard, and "/var/www".
  EXPECT_THAT(*HostingConfig().LiteralPrefixes(), ElementsAre("/home/bob/public_html/cache/keep", "/home", "/var/www"));
}

// If either watch list does not implement Storage, the whole call fails; the message names the
// matcher's type, or "<nil>" for an unset list.
TEST(Config, LiteralPrefixesFailWhenAWatchListHasNone) {
  Config config;
  config.WatchedInternal = std::make_shared<PrefixMatcher>(std::vector<std::string>{"/home"});
  config.WatchedAdmin = Dir(Full);
  common::Result<std::vector<std::string>> prefixes = config.LiteralPrefixes();
  ASSERT_FALSE(prefixes);
  EXPECT_EQ(prefixes.error().Message(),
            "failed to assert to pattern storage, got watcher::(anonymous namespace)::PlainMatcher");
  config.WatchedAdmin = nullptr;
  EXPECT_EQ(config.LiteralPrefixes().error().Message(), "failed to assert to pattern storage, got <nil>");
  // Swapped: the failure does not depend on which of the two lists lacks Storage.
  config.WatchedAdmin = config.WatchedInternal;
  config.WatchedInternal = Dir(Full);
  EXPECT_FALSE(config.LiteralPrefixes());
}

// Four threads share one const Config; every iteration adds two true answers, since each user's
// public_html file matches and the upload directory is NoMatch, for 4 × 2000 × 2 = 16000.
TEST(Config, ReadConcurrentlyWithoutLocks) {
  const auto config = std::make_shared<const Config>(HostingConfig());
  std::atomic<int> matched{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        matched += config->MatchFile("/home/u" + std::to_string(i) + "/public_html/x.php");
        matched += config->MatchDirectory("/var/www/upload") == MatchResult::NoMatch;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(matched, 4 * 2000 * 2);
}

}  // namespace
}  // namespace watcher
