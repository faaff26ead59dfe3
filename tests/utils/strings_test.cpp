#include "utils/strings.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(IndexNth, FindsNthOccurrenceByByteOffset) {
  struct Case {
    std::string_view text;
    char32_t character;
    int n;
    ptrdiff_t want;
  };
  const Case cases[] = {
      {"/a/b/", U'/', 1, 0},
      {"/a/b/", U'/', 2, 2},
      {"/a/b/", U'/', 3, 4},
      {"/a/b/", U'/', 4, -1},
      {"/a", U'/', 2, -1},
      {"/a", U'/', 0, -1},
      {"/a", U'/', -1, -1},
      {"", U'/', 1, -1},
      {"é/é/", U'/', 2, 5},      // offsets count bytes, not characters
      {"aéb", U'é', 1, 1},
      {"a\xffz\xfe", U'\uFFFD', 2, 3},  // invalid bytes read as U+FFFD
      {"a\xc3", U'\xc3', 1, -1},         // a lone lead byte is not the character U+00C3
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IndexNth(c.text, c.character, c.n), c.want) << c.text << " n=" << c.n;
  }
}

}  // namespace
}  // namespace utils
