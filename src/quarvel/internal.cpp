/*
 * Turns a JSON parser message into error text by dropping a leading bracketed tag and prefixing
 * "json: ".
 */
#include "quarvel/internal.h"

#include <fmt/format.h>

namespace quarvel {

std::string parseErrorText(const char* what) {
  std::string_view text = what;
  if (const size_t end = text.find("] "); text.starts_with('[') && end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  return fmt::format("json: {}", text);
}

}  // namespace quarvel
