/*
 * Parses Go-style duration texts such as "1h30m" or "-1.5s" into nanoseconds. After an optional
 * sign, ParseDuration consumes terms of a number and a unit, using LeadingInt and LeadingFraction
 * for the number and kUnits for the unit. It sums them in an unsigned total bounded by kLimit, so
 * that the most negative duration still fits.
 */
#include "config/duration.h"

#include <cstdint>
#include <string>

#include "common/text.h"

namespace config {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // one past the largest duration, the magnitude of the smallest

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},  // micro sign
    {"\u03bcs", 1000},  // Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", uint64_t{60} * 1000 * 1000 * 1000},
    {"h", uint64_t{3600} * 1000 * 1000 * 1000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

common::Error Invalid(std::string_view original) {
  return common::Errorf("time: invalid duration {}", common::Quote(original));
}

// Consumes leading digits into value; false when they do not fit.
bool LeadingInt(std::string_view& text, uint64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    // Tested before multiplying so that value * 10 cannot wrap the 64-bit unsigned value.
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > kLimit) return false;
  }
  text.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits past what fits are dropped.
void LeadingFraction(std::string_view& text, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    // Once full, further digits are read but ignored, and scale stops growing with them.
    if (overflow) continue;
    if (value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (next > kLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  text.remove_prefix(i);
}

}  // namespace

common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number allowed without a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return common::Fail(Invalid(original));
  uint64_t total = 0;
  while (!text.empty()) {
    if (text.front() != '.' && !IsDigit(text.front())) return common::Fail(Invalid(original));
    const size_t before = text.size();
    uint64_t whole = 0;
    if (!LeadingInt(text, whole)) return common::Fail(Invalid(original));
    const bool digitsBefore = text.size() != before;
    uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      const size_t atFraction = text.size();
      LeadingFraction(text, fraction, scale);
      digitsAfter = text.size() != atFraction;
    }
    // Rejects a term like ".s"; "1.s" and ".5s" both pass.
    if (!digitsBefore && !digitsAfter) return common::Fail(Invalid(original));

    size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !IsDigit(text[unitLength])) ++unitLength;
    if (unitLength == 0) return common::Fail(common::Errorf("time: missing unit in duration {}", common::Quote(original)));
    const std::string_view unitName = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) {
      return common::Fail(common::Errorf("time: unknown unit {} in duration {}", common::Quote(unitName),
                                         common::Quote(original)));
    }

    // Checked before multiplying, as whole * unit could wrap.
    if (whole > kLimit / unit->nanoseconds) return common::Fail(Invalid(original));
    uint64_t value = whole * unit->nanoseconds;
    if (fraction > 0) {
      // The fraction scaled to the unit: "1.5h" has fraction 5 and scale 10, adding 5 * 3600e9 /
      // 10 = 1800e9 to 3600e9, giving 5400e9 ns.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kLimit) return common::Fail(Invalid(original));
    }
    total += value;
    if (total > kLimit) return common::Fail(Invalid(original));
  }
  // Unsigned negation cast to signed: a total of kLimit gives the smallest int64, which has no
  // positive counterpart.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // Positive totals stop one short of kLimit, at the largest int64.
  if (total > kLimit - 1) return common::Fail(Invalid(original));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace config
