/*
 * Checks the string-list helpers and the trailing-separator helpers: MapStrings maps each string
 * in order, FilterStrings keeps the accepted strings in order, and the path helpers look only at
 * the last byte.
 */
#include <gtest/gtest.h>

#include "utils/lists.h"
#include "utils/paths.h"

namespace utils {
namespace {

TEST(MapStrings, AppliesInOrder) {
  const std::vector<std::string> in = {"/a", "/b/", ""};
  // An empty string maps to "/" and "/b/" is left as it is; an empty input gives an empty result.
  EXPECT_EQ(MapStrings(AddPathSeparatorAtEndIfNone, in), (std::vector<std::string>{"/a/", "/b/", "/"}));
  EXPECT_TRUE(MapStrings(AddPathSeparatorAtEndIfNone, {}).empty());
}

TEST(FilterStrings, KeepsInOrder) {
  const std::vector<std::string> in = {"x", "", "y", ""};
  EXPECT_EQ(FilterStrings([](const std::string& s) { return !s.empty(); }, in),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(FilterStrings([](const std::string&) { return false; }, in).empty());
}

TEST(PathSeparators, LastByteOnly) {
  const struct {
    std::string in, added, dropped;
  } cases[] = {
      {"", "/", ""}, {"/", "/", ""}, {"a", "a/", "a"}, {"a/", "a/", "a"}, {"a//", "a//", "a/"},
      {"/home/x", "/home/x/", "/home/x"},
  };
  // Only one trailing separator is dropped ("a//" gives "a/"), and "/" gives "" rather than
  // staying "/".
  for (const auto& c : cases) {
    EXPECT_EQ(AddPathSeparatorAtEndIfNone(c.in), c.added) << c.in;
    EXPECT_EQ(DropPathSeparatorAtEndIfAny(c.in), c.dropped) << c.in;
  }
}

}  // namespace
}  // namespace utils
