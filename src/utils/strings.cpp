/*
 * Walks text rune by rune, counting down n until the target character's n-th match.
 */
#include "utils/strings.h"

#include "common/text.h"

namespace utils {

ptrdiff_t IndexNth(std::string_view text, char32_t character, int n) {
  if (n < 1) return -1;
  for (size_t i = 0; i < text.size();) {
    char32_t rune;
    size_t length = common::DecodeRune(text, i, rune);
    // A zero length marks an undecodable byte; it counts as U+FFFD and one byte, so the scan moves
    // on.
    if (length == 0) {
      rune = U'\uFFFD';
      length = 1;
    }
    if (rune == character && --n == 0) return static_cast<ptrdiff_t>(i);
    i += length;
  }
  return -1;
}

}  // namespace utils
