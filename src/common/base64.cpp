#include "common/base64.h"

#include <array>
#include <cstring>

namespace common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPadding = '=';
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// The two characters of every 12-bit value: half an output quantum per lookup.
constexpr std::array<char, 8192> MakePairTable() {
  std::array<char, 8192> table{};
  for (size_t i = 0; i < 4096; ++i) {
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 0x3F];
  }
  return table;
}
constexpr std::array<char, 8192> kPairs = MakePairTable();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

Error Corrupt(size_t offset) { return Error::Of(CorruptInputError{static_cast<int64_t>(offset)}); }

}  // namespace

std::string CorruptInputError::Message() const { return fmt::format("illegal base64 data at input byte {}", offset); }

char* Base64EncodeTo(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t remaining = bytes.size();
  // Six bytes at a time from one 8-byte load, while 8 bytes can be read.
  for (; remaining >= 8; remaining -= 6, in += 6, out += 8) {
    uint64_t word;
    std::memcpy(&word, in, 8);
    word = __builtin_bswap64(word);  // the first byte in the high bits
    std::memcpy(out, &kPairs[2 * (word >> 52)], 2);
    std::memcpy(out + 2, &kPairs[2 * ((word >> 40) & 0xFFF)], 2);
    std::memcpy(out + 4, &kPairs[2 * ((word >> 28) & 0xFFF)], 2);
    std::memcpy(out + 6, &kPairs[2 * ((word >> 16) & 0xFFF)], 2);
  }
  for (; remaining >= 3; remaining -= 3, in += 3, out += 4) {
    const uint32_t group = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (group & 0xFFF)], 2);
  }
  if (remaining > 0) {
    const uint32_t group = uint32_t{in[0]} << 16 | (remaining == 2 ? uint32_t{in[1]} << 8 : 0);
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = remaining == 2 ? kAlphabet[(group >> 6) & 0x3F] : kPadding;
    *out++ = kPadding;
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string text(Base64EncodedLength(bytes.size()), '\0');
  Base64EncodeTo(bytes, text.data());
  return text;
}

// Works through the text one quantum of four characters at a time, with the
// same error offsets as Go's encoding/base64, whose encoders wrote many of
// the texts this reads.
Result<std::string> Base64Decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  size_t at = 0;
  const auto skipLineBreaks = [&] {
    while (at < text.size() && IsLineBreak(text[at])) ++at;
  };
  while (at < text.size()) {
    uint8_t sextets[4] = {0, 0, 0, 0};
    int count = 4;
    for (int j = 0; j < 4; ++j) {
      if (at == text.size()) {
        if (j == 0) return bytes;  // only line breaks after the last quantum
        return Fail(Corrupt(at - static_cast<size_t>(j)));
      }
      const char c = text[at++];
      const uint8_t value = kDecode[static_cast<unsigned char>(c)];
      if (value != kInvalid) {
        sextets[j] = value;
        continue;
      }
      if (IsLineBreak(c)) {
        --j;
        continue;
      }
      if (c != kPadding || j < 2) return Fail(Corrupt(at - 1));
      if (j == 2) {
        // A quantum of two characters needs "==".
        skipLineBreaks();
        if (at == text.size()) return Fail(Corrupt(text.size()));
        if (text[at] != kPadding) return Fail(Corrupt(at - 1));
        ++at;
      }
      skipLineBreaks();
      if (at < text.size()) return Fail(Corrupt(at));  // data after the padding
      count = j;
      break;
    }
    const uint32_t group = uint32_t{sextets[0]} << 18 | uint32_t{sextets[1]} << 12 | uint32_t{sextets[2]} << 6 | sextets[3];
    bytes += static_cast<char>(group >> 16);
    if (count >= 3) bytes += static_cast<char>(group >> 8);
    if (count == 4) bytes += static_cast<char>(group);
  }
  return bytes;
}

}  // namespace common
