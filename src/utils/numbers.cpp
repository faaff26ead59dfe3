/*
 * Parses unsigned and signed base-10 text by hand. A shared digit loop checks syntax and overflow
 * against a caller-given limit, and every error is wrapped with the quoted input while the
 * sentinel stays its kind.
 */
#include "utils/numbers.h"

#include <limits>

#include "common/text.h"

namespace utils {
namespace {

common::Error NumError(std::string_view text, const common::Sentinel& kind) {
  // Gives, e.g., parsing "12a": invalid syntax, with the sentinel wrapped inside so callers can
  // test for ErrSyntax or ErrRange.
  return common::Wrapf(common::Error(kind), "parsing {}: {}", common::Quote(text), kind.text);
}

// The magnitude of a run of digits; ErrRange when it exceeds limit.
common::Result<uint64_t> Digits(std::string_view text, std::string_view digits, uint64_t limit) {
  if (digits.empty()) return common::Fail(NumError(text, ErrSyntax));
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return common::Fail(NumError(text, ErrSyntax));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The first overflow ends the scan, before any later bad byte.
    if (value > (limit - digit) / 10) return common::Fail(NumError(text, ErrRange));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

common::Result<uint64_t> ParseUint(std::string_view text) {
  return Digits(text, text, std::numeric_limits<uint64_t>::max());
}

common::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // A negative number may reach 2^63, so "-9223372036854775808" parses, while
  // "9223372036854775808" is out of range.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  common::Result<uint64_t> magnitude = Digits(text, digits, limit);
  if (!magnitude) return common::Fail(magnitude.error());
  // Unsigned subtraction wraps; the cast then gives the negative value, INT64_MIN included.
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

}  // namespace utils
