#include "common/base64.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace common {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

TEST(Base64, EncodesAndDecodesStandardVectors) {
  const Vector vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"/var/www/a.php", "L3Zhci93d3cvYS5waHA="},
      {"\xfb\xff", "+/8="},  // the two characters that differ from the URL alphabet
      {std::string("\0\n\"\xff", 4), "AAoi/w=="},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Base64Encode(v.bytes), v.text);
    EXPECT_EQ(Base64EncodedLength(v.bytes.size()), v.text.size());
    Result<std::string> decoded = Base64Decode(v.text);
    ASSERT_TRUE(decoded) << v.text << ": " << decoded.error().Message();
    EXPECT_EQ(*decoded, v.bytes);
  }
}

TEST(Base64, EveryLengthAndByteComesBack) {
  // Lengths around the encoder's 3- and 6-byte steps, every byte value.
  for (size_t length = 0; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>((k * 131 + length) & 0xFF);
    const std::string text = Base64Encode(bytes);
    ASSERT_EQ(text.size(), Base64EncodedLength(length));
    Result<std::string> decoded = Base64Decode(text);
    ASSERT_TRUE(decoded) << length;
    EXPECT_EQ(*decoded, bytes) << length;
  }
  EXPECT_EQ(Base64Encode("/home/customer0001/public_html/x.php"), "L2hvbWUvY3VzdG9tZXIwMDAxL3B1YmxpY19odG1sL3gucGhw");
}

TEST(Base64, EncodeToWritesIntoALargerText) {
  std::string text = "[" + std::string(Base64EncodedLength(5), '?') + "]";
  char* end = Base64EncodeTo("hello", text.data() + 1);
  EXPECT_EQ(end, text.data() + 1 + 8);
  EXPECT_EQ(text, "[aGVsbG8=]");
}

TEST(Base64, DecodingSkipsLineBreaks) {
  const Vector vectors[] = {
      {"foobar", "Zm9v\r\nYmFy"},
      {"fo", "Zm8=\r"},
      {"f", "Zg=\n="},
      {"", "\r\n"},
  };
  for (const Vector& v : vectors) {
    Result<std::string> decoded = Base64Decode(v.text);
    ASSERT_TRUE(decoded) << Quote(v.text) << ": " << decoded.error().Message();
    EXPECT_EQ(*decoded, v.bytes);
  }
}

// Offsets as Go's encoding/base64 reports them.
TEST(Base64, DecodingIsStrictAndNamesTheOffendingByte) {
  const struct {
    std::string text;
    int64_t offset;
  } cases[] = {
      {"Zg", 0},                     // padding missing
      {"Zm9vY", 4},                  // a lone character after a whole quantum
      {"Zg=", 3},                    // one "=" where two are needed
      {"Zg=A", 2},                   // padding broken off
      {"Z===", 1},                   // padding after one character
      {"====", 0},
      {"Zm8=Zm8=", 4},               // data after the padding
      {"L3Zhci93d3cvYS5waHA!", 19},  // outside the alphabet
      {"Zm 9v", 2},                  // blanks are not skipped
      {"Zm9v-_==", 4},               // the URL alphabet is not standard
  };
  for (const auto& c : cases) {
    Result<std::string> decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    const CorruptInputError* corrupt = As<CorruptInputError>(decoded.error());
    ASSERT_NE(corrupt, nullptr) << c.text;
    EXPECT_EQ(corrupt->offset, c.offset) << c.text;
    EXPECT_EQ(decoded.error().Message(), fmt::format("illegal base64 data at input byte {}", c.offset));
  }
}

TEST(Base64, UnusedBitsOfTheLastQuantumAreNotChecked) {
  // As Go's standard decoder: "Zh==" decodes like the canonical "Zg==".
  Result<std::string> decoded = Base64Decode("Zh==");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "f");
}

}  // namespace
}  // namespace common
