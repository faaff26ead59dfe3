#include "api/json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace api {
namespace {

using Json = nlohmann::ordered_json;

// One encoding case: a name used as the test's suffix, the value to encode, and the exact text it
// must produce.
struct EncodeCase {
  std::string name;
  Json value;
  std::string expected;
};

// Lets gtest print only the case name when a parameter is shown, rather than a dump of the
// struct's bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeJSONTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeJSONTest, WritesExactBytes) {
  common::Result<std::string> encoded = EncodeJSON(GetParam().value);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  EXPECT_EQ(*encoded, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeJSONTest,
    testing::Values(
        EncodeCase{"HtmlCharacters", Json("a<b>c&d"), R"("a\u003cb\u003ec\u0026d")"},
        EncodeCase{"LineAndParagraphSeparators", Json("x\u2028y\u2029z"), R"("x\u2028y\u2029z")"},
        EncodeCase{"InvalidByte", Json(std::string("a\xff" "b")), R"("a\ufffdb")"},
        EncodeCase{"TruncatedSequenceByteByByte", Json(std::string("\xe2\x82")), R"("\ufffd\ufffd")"},
        EncodeCase{"EncodedSurrogate", Json(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},
        EncodeCase{"OverlongSlash", Json(std::string("\xc0\xaf")), R"("\ufffd\ufffd")"},
        EncodeCase{"ValidUtf8Kept", Json("é€\U0001F600\uFFFD"), "\"é€\U0001F600\uFFFD\""},
        EncodeCase{"Controls", Json(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f")),
                   "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        EncodeCase{"NulByte", Json(std::string("a\0b", 3)), R"("a\u0000b")"},
        EncodeCase{"MembersInTheirOrderCompact", Json{{"z", 1}, {"a", Json::array({true, false, nullptr})}, {"m", Json::object()}},
                   R"({"z":1,"a":[true,false,null],"m":{}})"},
        EncodeCase{"KeysEscaped", Json{{"<k>", "v"}}, R"({"\u003ck\u003e":"v"})"},
        EncodeCase{"EmptyArray", Json::array(), "[]"},
        EncodeCase{"Integers",
                   Json::array({int64_t{-62135596800}, std::numeric_limits<uint64_t>::max(), uint32_t{0}}),
                   "[-62135596800,18446744073709551615,0]"},
        EncodeCase{"WholeRealsWithoutPoint", Json::array({10800.0, 0.0, -2.0}), "[10800,0,-2]"},
        EncodeCase{"ShortestReals", Json::array({0.1, 2.5, 7199.999999999, 0.000001}),
                   "[0.1,2.5,7199.999999999,0.000001]"},
        EncodeCase{"ExponentForms", Json::array({1e21, 1e-7, 1.5e-10, -2.5e300, 1e100}),
                   "[1e+21,1e-7,1.5e-10,-2.5e+300,1e+100]"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// The refused number sits inside an array inside an object, so a NaN or infinity anywhere in the
// tree fails the whole encoding, and the message names the value: NaN, +Inf or -Inf.
TEST(EncodeJSON, RefusesNumbersJsonCannotCarry) {
  struct Case {
    double value;
    std::string error;
  };
  for (const Case& c : {Case{std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
                        Case{std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                        Case{-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}}) {
    common::Result<std::string> encoded = EncodeJSON(Json{{"payload", Json::array({1, c.value})}});
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace api

namespace api {
namespace {

// Only top-level members count, keys are compared as the parser reads them,
// and braces, brackets and quotes inside strings do not end a value.
TEST(MemberText, TheValueAsItStands) {
  // Each case pairs an object's text with the exact text MemberText must return for "k", or
  // nullopt when there is no top-level "k".
  const struct {
    std::string object;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"a":1,"k":{"x":[1,2]},"b":2})", R"({"x":[1,2]})"},
      {" {\n \"k\" :\t[ 1 , \"]}\" ] \n} ", R"([ 1 , "]}" ])"},
      {R"({"k":"a\"}\\","z":0})", R"("a\"}\\")"},
      {R"({"k":12345678901234567890123,"z":0})", "12345678901234567890123"},
      {R"({"k":1.50e+2})", "1.50e+2"},
      {R"({"k":1,"k":{"last":true}})", R"({"last":true})"},
      {R"({"\u006b":true})", "true"},
      {"\xEF\xBB\xBF{\"k\":null}", "null"},
      {R"({"outer":{"k":1}})", std::nullopt},
      {R"({"kk":1,"":2})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each input must first parse as valid JSON, so MemberText is only held to its results on
    // well-formed objects.
    ASSERT_FALSE(nlohmann::json::parse(c.object, nullptr, false).is_discarded()) << c.object;
    const std::optional<std::string_view> text = MemberText(c.object, "k");
    // In these cases, whitespace inside the value is kept, numbers are neither rounded nor
    // normalised (1.50e+2 stays as written), a repeated key yields its last value, a leading
    // byte-order mark is skipped, and a nested or merely similar key does not match.
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text) << c.object;
  }
}

}  // namespace
}  // namespace api
