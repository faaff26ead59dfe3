/*
 * Table tests for the text helpers: Quote must wrap a string in double quotes with backslash
 * escapes, and the path helpers must normalise, join and split slash-separated paths without
 * consulting the filesystem.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Quote, GoEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xfe" "a", R"("\xff\xfea")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// CleanPath drops ".." at the root of an absolute path but keeps leading ".." in a relative one,
// and it turns an empty path into ".".
TEST(Paths, CleanJoinBaseDir) {
  const struct {
    std::string in, out;
  } clean[] = {
      {"", "."},          {"/", "/"},          {"//a//b/", "/a/b"}, {"a/./b/..", "a"},
      {"/../a", "/a"},    {"../../a", "../../a"}, {"a/../..", ".."}, {"/a/b/../../..", "/"},
  };
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath("/var/jobs/", "x.notify_job"), "/var/jobs/x.notify_job");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(BaseName("/usr/bin/velmo-realtime-av"), "velmo-realtime-av");
  EXPECT_EQ(BaseName("name"), "name");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("/c"), "/");
}

}  // namespace
}  // namespace common
