/*
 * Tests the rules for following symbolic links that stand for sites or sit inside them:
 * FollowableSiteLink on a single link, FollowedLinks on the links inside one site, and
 * FindSiteLinks as it searches the watched trees. Every case is built from real directories, files
 * and links under a temporary directory. Their owners are set with chown and lchown, so SetUp
 * skips each test unless it runs as root.
 */
#include "watcher/site_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_lines.h"
#include "patterns/matchers.h"
#include "support/temp_dir.h"
#include "watcher/fanotify_site_links.h"

namespace watcher {
namespace {

// Two ordinary users, whose numbers 1000 and 1001 appear in the refusal messages checked below.
constexpr uid_t kCustomer = 1000;
constexpr uid_t kNeighbour = 1001;

class SiteLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files their owners";
  }
  // A failed mkdir or chown is recorded with EXPECT, not ASSERT, so the path is still returned and
  // the test goes on to fail further along.
  std::string Dir(const std::string& name, uid_t owner) {
    const std::string path = dir_.Sub(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    return path;
  }
  std::string Link(const std::string& name, const std::string& target, uid_t owner) {
    const std::string path = dir_.Sub(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    // lchown sets the owner of the link itself, not of its target; the rules compare those two
    // owners.
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
  }
  testing_support::TempDir dir_;
};

TEST_F(SiteLinks, ALinkToADirectoryOfItsOwnOwnerIsFollowedToTheResolvedTarget) {
  const std::string www = Dir("www", kCustomer);
  EXPECT_EQ(FollowableSiteLink(Link("public_html", "www", kCustomer)), www);
  // Through a chain of the customer's links the target is where it ends.
  Link("second", "public_html", kCustomer);
  EXPECT_EQ(FollowableSiteLink(dir_.Sub("second")), www);
}

TEST_F(SiteLinks, LinksThatMayNotBeFollowedSayWhy) {
  const std::string neighbours = Dir("neighbour", kNeighbour);
  const std::string roots = Dir("root", 0);
  const std::string file = dir_.Sub("file");
  dir_.Write("file", "x");
  ASSERT_EQ(::chown(file.c_str(), kCustomer, kCustomer), 0);
  // Each case pairs a path with part of the message it should fail with. The check uses find, so
  // the full message may hold more around that part.
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {Link("to-neighbour", neighbours, kCustomer), "of user 1000 leads to " + neighbours + " of user 1001"},
      {Link("to-root-dir", roots, kCustomer), "of user 1000 leads to " + roots + " of user 0"},
      {Link("roots-own", Dir("www", kCustomer), 0), "is owned by root"},
      {Link("to-file", file, kCustomer), "not a directory"},
      {Link("dangling", dir_.Sub("nothing"), kCustomer), "realpath " + dir_.Sub("dangling")},
      {Dir("plain", kCustomer), "is not a symbolic link"},
  };
  for (const auto& c : cases) {
    common::Result<std::string> followed = FollowableSiteLink(c.path);
    ASSERT_FALSE(followed) << c.path << " -> " << *followed;
    EXPECT_NE(followed.error().Message().find(c.why), std::string::npos) << followed.error().Message();
  }
}

// Links inside a site: to the owner's own files and directories, never past
// the owner, never round in circles, each directory under one name, and no
// more than the owner's bound.
TEST_F(SiteLinks, LinksInsideASiteAreFollowedToTheOwnersOwnFilesAndDirectories) {
  const std::string site = Dir("site", kCustomer);
  const std::string tools = Dir("tools", kCustomer);
  Dir("site/inner", kCustomer);
  dir_.Write("x.php", "<?php");
  ASSERT_EQ(::chown(dir_.Sub("x.php").c_str(), kCustomer, kCustomer), 0);
  dir_.Write("theirs.php", "<?php");
  ASSERT_EQ(::chown(dir_.Sub("theirs.php").c_str(), kNeighbour, kNeighbour), 0);
  FollowedLinks links("test");
  const auto all = [](const LinkTarget&) { return true; };
  const std::optional<LinkTarget> file = links.Follow(Link("site/x.php", "../x.php", kCustomer), all);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Path, dir_.Sub("x.php"));
  EXPECT_FALSE(file->Directory);
  EXPECT_TRUE(links.LeadsTo(dir_.Sub("x.php")));
  const std::optional<LinkTarget> directory = links.Follow(Link("site/tools", tools, kCustomer), all);
  ASSERT_TRUE(directory);
  EXPECT_TRUE(directory->Directory);
  EXPECT_FALSE(links.LeadsTo(tools));  // a directory's files are named under the link
  // Each refusal is checked against the log: a neighbour's file, links to the enclosing directory
  // or to the link's own directory, and a link owned by root. A second link to tools, already
  // followed under another name, is refused without a log line.
  const struct {
    std::string link;
    std::string target;
    uid_t owner;
    std::string why;  // logged; empty when refused without a word
  } refused[] = {
      {"site/theirs.php", dir_.Sub("theirs.php"), kCustomer, "of user 1000 leads to"},
      {"site/inner/up", "..", kCustomer, "which holds it"},
      {"site/self", ".", kCustomer, "which holds it"},
      {"site/roots", "../x.php", 0, "is owned by root"},
      {"site/again", tools, kCustomer, ""},
  };
  for (const auto& c : refused) {
    // A fresh capture for each case, so lines holds only what this one Follow call logged. Its
    // destructor at the end of each pass restores logging to standard error.
    LogLines log(logging::Level::Error);
    EXPECT_FALSE(links.Follow(Link(c.link, c.target, c.owner), all)) << c.link;
    const std::vector<std::string> lines = log.Lines();
    if (c.why.empty()) {
      EXPECT_TRUE(lines.empty()) << c.link;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.link;
      EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    }
  }
  // A target that the admit callback turns down is not followed, even when the owners match.
  EXPECT_FALSE(links.Follow(Link("site/not-admitted", "../x.php", kCustomer), [](const LinkTarget&) { return false; }));
  // x.php and tools already count against the customer's bound. Links for k from 2 up to kPerOwner
  // - 1 bring the total to exactly kPerOwner, all leading to the same file, and the next link goes
  // over.
  for (size_t k = 2; k < FollowedLinks::kPerOwner; ++k) {
    ASSERT_TRUE(links.Follow(Link("site/" + std::to_string(k), "../x.php", kCustomer), all)) << k;
  }
  EXPECT_FALSE(links.Follow(Link("site/one-more", "../x.php", kCustomer), all));
}

// The fanotify back-end's search for site links: links at the top of
// watched trees, each with the rule's answer.
TEST_F(SiteLinks, FoundAtTheTopOfWatchedTreesBelowThePrefixes) {
  Dir("home", 0);
  Dir("home/alice", kCustomer);
  const std::string www = Dir("home/alice/www", kCustomer);
  const std::string aliceSite = Link("home/alice/public_html", "www", kCustomer);
  Dir("home/bob", kNeighbour);
  const std::string bobSite = Link("home/bob/public_html", www, kNeighbour);  // to another user's directory
  Dir("home/carol", kCustomer);
  Dir("home/carol/public_html", kCustomer);
  Link("home/carol/public_html/inner", www, kCustomer);  // inside a site: never followed, never listed
  Link("home/carol/elsewhere", www, kCustomer);          // not where a site is

  // Sites are the public_html entries directly below each user's directory under home.
  const patterns::GlobTreeMatcher matcher = patterns::NewGlobTreeMatcher({dir_.Sub("home") + "/*/public_html/"});
  // The same tree under two prefixes is searched once.
  std::vector<FoundSiteLink> found = FindSiteLinks(matcher, {dir_.Sub("home") + "/", dir_.Sub("home")});
  // Only alice's and bob's links are found. Carol's public_html is a real directory, the link
  // inside it lies within a site, elsewhere is not where the pattern puts a site, and the two
  // spellings of the prefix add no duplicates.
  ASSERT_EQ(found.size(), 2u);
  // Sorted by link path, so the checks do not depend on the order of the search.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.Link < b.Link; });
  EXPECT_EQ(found[0].Link, aliceSite);
  ASSERT_TRUE(found[0].Target);
  EXPECT_EQ(*found[0].Target, www);
  EXPECT_EQ(found[1].Link, bobSite);
  // Bob's link is still listed, with its Target holding the refusal instead of a path.
  ASSERT_FALSE(found[1].Target);
  EXPECT_NE(found[1].Target.error().Message().find("of user 1001 leads to " + www + " of user 1000"),
            std::string::npos);

  // A prefix that does not exist gives an empty list.
  EXPECT_TRUE(FindSiteLinks(matcher, {dir_.Sub("none")}).empty());
}

}  // namespace
}  // namespace watcher
