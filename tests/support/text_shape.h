// Checks of texts whose exact value varies (time stamps, process ids) by their shape.
#pragma once

#include <cctype>
#include <string_view>

namespace testing_support {

// True when text has the shape: in shape, '9' stands for a digit, '_' for a
// digit or a blank, 'A' for a letter; every other character stands for itself.
inline bool MatchesShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool digit = std::isdigit(c) != 0;
    bool fits = text[i] == shape[i];
    if (shape[i] == '9') fits = digit;
    if (shape[i] == '_') fits = digit || c == ' ';
    if (shape[i] == 'A') fits = std::isalpha(c) != 0;
    if (!fits) return false;
  }
  return true;
}

// The shape of the logger's local date and time, "2006/01/02 15:04:05 ".
inline constexpr std::string_view kLogStampShape = "9999/99/99 99:99:99 ";
// The shape of a local syslog message's time stamp, "Jan _2 15:04:05".
inline constexpr std::string_view kSyslogStampShape = "AAA _9 99:99:99";

}  // namespace testing_support
