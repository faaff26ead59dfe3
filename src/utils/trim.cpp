/*
 * Trims white space from both ends by narrowing the view, never copying: the front loop drops an
 * ASCII blank or a recognized UTF-8 sequence until neither starts the text, and the back loop does
 * likewise at the end, testing two- and three-byte tails.
 */
#include "utils/trim.h"

#include <cstddef>

namespace utils {
namespace {

// Tab through carriage return span 0x09 to 0x0D, so this covers all six ASCII blanks.
bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the multi-byte white-space sequence at the start of text, or 0.
// Every such code point is encoded in two or three bytes.
size_t UnicodeSpaceAt(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Checking the size first keeps byte(1) within the view.
  if (text.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned char a = byte(0), b = byte(1), c = byte(2);
  if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                                  // U+1680
  if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) {
    return 3;                                                                         // U+2000-200A, 2028, 2029, 202F
  }
  if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                                  // U+205F
  if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                                  // U+3000
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    if (IsAsciiSpace(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
    } else if (size_t length = UnicodeSpaceAt(text); length > 0) {
      text.remove_prefix(length);
    } else {
      break;
    }
  }
  while (!text.empty()) {
    if (IsAsciiSpace(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
      continue;
    }
    size_t length = 0;
    for (size_t candidate : {size_t{2}, size_t{3}}) {
      // The match must fill the whole tail: a three-byte tail starting C2 A0 gives 2, not 3, and
      // is rejected.
      if (text.size() >= candidate && UnicodeSpaceAt(text.substr(text.size() - candidate)) == candidate) {
        length = candidate;
      }
    }
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace utils
