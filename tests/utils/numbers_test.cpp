/*
 * Checks ParseUint and ParseInt, which take plain decimal digits (ParseInt also takes a leading
 * sign) and report failures as ErrSyntax or ErrRange with strconv-style messages. Also checks
 * EnvDefaultInt, which gives its default when the variable is unset or ParseInt rejects its value.
 */
#include "utils/numbers.h"

#include <gtest/gtest.h>

#include "utils/env.h"

namespace utils {
namespace {

// No sign, underscore or trailing text is accepted. UINT64_MAX parses, and one more gives ErrRange
// rather than a syntax error.
TEST(ParseUint, DigitsOnlyWithStrconvErrors) {
  EXPECT_EQ(ParseUint("0").value(), 0u);
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  const struct {
    std::string in;
    const common::Sentinel* kind;
    std::string message;
  } bad[] = {
      {"", &ErrSyntax, R"(parsing "": invalid syntax)"},
      {"1000 # comment", &ErrSyntax, R"(parsing "1000 # comment": invalid syntax)"},
      {"+1", &ErrSyntax, R"(parsing "+1": invalid syntax)"},
      {"1_000", &ErrSyntax, R"(parsing "1_000": invalid syntax)"},
      {"18446744073709551616", &ErrRange, R"(parsing "18446744073709551616": value out of range)"},
      // The first overflow ends the scan, before the bad byte.
      {"99999999999999999999x", &ErrRange, R"(parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : bad) {
    common::Result<uint64_t> parsed = ParseUint(c.in);
    ASSERT_FALSE(parsed) << c.in;
    EXPECT_TRUE(Is(parsed.error(), *c.kind)) << c.in;
    EXPECT_EQ(parsed.error().Message(), c.message);
  }
}

// INT64_MIN parses even though its magnitude is one past INT64_MAX. Blanks, fractions and hex are
// syntax errors, and so is a lone sign.
TEST(ParseInt, SignAndRange) {
  EXPECT_EQ(ParseInt("-5").value(), -5);
  EXPECT_EQ(ParseInt("+7").value(), 7);
  EXPECT_EQ(ParseInt("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  for (const char* in : {"9223372036854775808", "-9223372036854775809"}) {
    common::Result<int64_t> parsed = ParseInt(in);
    ASSERT_FALSE(parsed) << in;
    EXPECT_TRUE(Is(parsed.error(), ErrRange)) << in;
  }
  for (const char* in : {"", "-", "2.5", " 250", "0x10"}) {
    common::Result<int64_t> parsed = ParseInt(in);
    ASSERT_FALSE(parsed) << in;
    EXPECT_TRUE(Is(parsed.error(), ErrSyntax)) << in;
  }
  EXPECT_EQ(ParseInt("-").error().Message(), R"(parsing "-": invalid syntax)");
}

// The variable name is unique to this test. Every value ParseInt rejects, including an overflow or
// an empty string, gives the default 42, as does an unset variable.
TEST(EnvDefaultInt, NumberOrFallback) {
  constexpr const char* name = "VELMO_TEST_ENV_DEFAULT_INT";
  const struct {
    const char* value;  // nullptr: unset
    int64_t want;
  } cases[] = {
      {"250", 250}, {"-5", -5}, {"+3", 3}, {"2.5", 42}, {" 250", 42}, {"", 42}, {nullptr, 42},
      {"99999999999999999999", 42},
  };
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv(name, c.value, 1);
    } else {
      ::unsetenv(name);
    }
    // Each case sets or removes the variable before reading it, and the final unsetenv leaves it
    // unset.
    EXPECT_EQ(EnvDefaultInt(name, 42), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(name);
}

}  // namespace
}  // namespace utils
