#include "scanner/path_set.h"

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace scanner {
namespace {

using ::testing::ElementsAre;

// Names whose std::hash puts them all in the first 1024 slots of every table
// up to 4096 slots (colliding_paths_gen.cpp made them).
std::vector<std::string> CollidingNames() {
  std::ifstream file(FIXTURE_DIR "/colliding_paths.txt");
  std::vector<std::string> names;
  for (std::string line; std::getline(file, line);) names.push_back(line);
  EXPECT_EQ(names.size(), 2000u);
  return names;
}

std::vector<std::string> OrdinaryNames(size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back(fmt::format("/home/alice/public_html/x{}.php", i));
  return names;
}

// Slots looked at per path inserted.
double ProbesPerPath(const std::vector<std::string>& names, PathSet set = PathSet()) {
  for (const std::string& name : names) EXPECT_TRUE(set.Insert(name)) << name;
  EXPECT_EQ(set.size(), names.size());
  return static_cast<double>(set.Probes()) / static_cast<double>(names.size());
}

// A customer can write names that all land in one run of a table hashed
// with the library's fixed seed; under the set's own hash they spread like
// any others, and probing stays a few slots an insert.
TEST(PathSet, NamesAimedAtTheLibrarysHashProbeNoMoreThanOrdinaryOnes) {
  const std::vector<std::string> colliding = CollidingNames();
  // The fixture does what it is for: against std::hash each insert walks the
  // run the names before it made.
  EXPECT_GT(ProbesPerPath(colliding, PathSet(StdHash)), 100);

  const double aimed = ProbesPerPath(colliding);
  const double ordinary = ProbesPerPath(OrdinaryNames(colliding.size()));
  EXPECT_LT(aimed, 4);
  EXPECT_LT(ordinary, 4);
}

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
