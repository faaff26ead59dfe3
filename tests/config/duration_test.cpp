/*
 * Tests ParseDuration, which turns a signed sequence of number-and-unit pairs into nanoseconds. It
 * returns a Result whose error message quotes the whole input text.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

namespace config {
namespace {

using namespace std::chrono_literals;

// The accepted units are ns, us (with two micro-sign spellings), ms, s, m and h. A sign is allowed
// only at the front, fractions may omit either side of the point, and a bare 0 needs no unit.
TEST(ParseDuration, ReadsSequencesOfNumbersWithUnits) {
  const struct {
    std::string text;
    std::chrono::nanoseconds value;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"45s", 45s},
      {"90m", 90min},
      {"1h30m", 90min},
      {"+5s", 5s},
      {"-1.5h", -90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0000000001s", 1s},  // digits past nanoseconds are dropped
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\u00b5s", 10us},
      {"10\u03bcs", 10us},
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    common::Result<std::chrono::nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

// Every rejection reports the entire input, not the offending piece.
TEST(ParseDuration, RejectsOtherTexts) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"soon", R"(time: invalid duration "soon")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"2d", R"(time: unknown unit "d" in duration "2d")"},
      {"3H", R"(time: unknown unit "H" in duration "3H")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    common::Result<std::chrono::nanoseconds> parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace config
