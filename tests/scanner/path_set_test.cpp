#include "scanner/path_set.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scanner {
namespace {

using ::testing::ElementsAre;

TEST(PathSet, KeepsEachPathOnceInTheOrderFirstAdded) {
  PathSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.Insert("/home/b.php"));
  EXPECT_TRUE(set.Insert("/home/a.php"));
  EXPECT_FALSE(set.Insert("/home/b.php"));
  EXPECT_TRUE(set.Insert("/home/c.php"));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_THAT(set.Paths(), ElementsAre("/home/b.php", "/home/a.php", "/home/c.php"));
}

// Prefixes, an empty text, bytes the system never puts in a path and one
// longer than its limit are all told apart and given back exactly.
TEST(PathSet, TellsApartPathsThatShareTheirBytes) {
  const std::vector<std::string> paths = {"/a", "/a/b", "/ab", "", std::string("/a\0b", 4), std::string(5000, 'x')};
  PathSet set;
  for (const std::string& path : paths) EXPECT_TRUE(set.Insert(path)) << path.size();
  for (const std::string& path : paths) EXPECT_FALSE(set.Insert(path)) << path.size();
  const std::vector<std::string_view> kept = set.Paths();
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()), paths);
}

TEST(PathSet, GrowsKeepingEveryPathAndIsEmptiedByClear) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20'000; ++i) paths.push_back(fmt::format("/home/user{:03}/public_html/f-{}.php", i % 500, i));
  PathSet set;
  for (const std::string& path : paths) ASSERT_TRUE(set.Insert(path));
  for (const std::string& path : paths) ASSERT_FALSE(set.Insert(path));
  EXPECT_EQ(set.size(), paths.size());
  const std::vector<std::string_view> kept = set.Paths();
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()), paths);

  set.Clear();
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(set.Paths().empty());
  EXPECT_TRUE(set.Insert(paths[7]));
  EXPECT_THAT(set.Paths(), ElementsAre(paths[7]));
}

}  // namespace
}  // namespace scanner
