/*
 * Tests that RemoveDuplicates keeps each first occurrence in input order and compares texts
 * exactly, so "/home" and "/home/" both stay. Empty strings and empty input are covered too.
 */
#include "utils/dedup.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

using Texts = std::vector<std::string>;

TEST(RemoveDuplicates, KeepsFirstOccurrencesInOrder) {
  EXPECT_EQ(RemoveDuplicates({"/home", "/", "/home", "/var", "/", "/home/"}), (Texts{"/home", "/", "/var", "/home/"}));
  EXPECT_EQ(RemoveDuplicates({"a", "b"}), (Texts{"a", "b"}));
  EXPECT_EQ(RemoveDuplicates({"", ""}), (Texts{""}));
  EXPECT_EQ(RemoveDuplicates({}), Texts{});
}

}  // namespace
}  // namespace utils
