/*
 * Writes JSON text by hand with its own escaping and number rules, and finds the raw text of one
 * member inside an object the parser has already accepted. Append recurses over an ordered_json
 * value, handing strings to AppendString and doubles to AppendFloat. It stops at the first
 * failure, leaving the output partly written, and EncodeJSON then returns no text. MemberText
 * walks the object's text with SkipSpace, SkipString and SkipValue, which only locate boundaries
 * and rely on the text being valid.
 */
#include "api/json.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace api {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
          } else {
            out += static_cast<char>(byte);
          }
      }
      continue;
    }
    char32_t rune = 0;
    const size_t length = common::DecodeRune(text, i, rune);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // U+2028 and U+2029 differ only in their last hex digit, so rune & 0xF supplies 8 or 9.
      out += "\\u202";
      out += kHex[rune & 0xF];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

common::Status AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) return common::Fail(common::Errorf("json: unsupported value: NaN"));
  if (std::isinf(value)) return common::Fail(common::Errorf("json: unsupported value: {}", value > 0 ? "+Inf" : "-Inf"));
  const double magnitude = std::fabs(value);
  // Zero stays in fixed form. Other values use scientific form below 1e-6 or from 1e21 up. Without
  // a precision, to_chars writes the shortest digits that read back as the same double.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  out.append(buffer, result.ptr);
  // A one-digit exponent is written as one digit: 1e-07 becomes 1e-7.
  const size_t n = out.size();
  // to_chars writes at least two exponent digits. Only a negative exponent with a leading zero is
  // shortened; 1e+21 already has two digits and is left alone.
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
  return {};
}

common::Status Append(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return {};
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case Type::number_integer: out += std::to_string(value.get<int64_t>()); return {};
    case Type::number_unsigned: out += std::to_string(value.get<uint64_t>()); return {};
    case Type::number_float: return AppendFloat(out, value.get<double>());
    case Type::string: AppendString(out, value.get_ref<const std::string&>()); return {};
    case Type::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::ordered_json& element : value) {
        if (!first) out += ',';
        first = false;
        if (common::Status appended = Append(out, element); !appended) return appended;
      }
      out += ']';
      return {};
    }
    case Type::object: {
      out += '{';
      bool first = true;
      // For ordered_json, items() yields members in insertion order, which the output keeps.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        if (common::Status appended = Append(out, member); !appended) return appended;
      }
      out += '}';
      return {};
    }
    case Type::binary:
    case Type::discarded:
      break;
  }
  // Binary and discarded values reach this point and fail. Any enclosing array or object has then
  // already been partly written to out.
  return common::Fail(common::Errorf("json: unsupported type: {}", value.type_name()));
}

// The scanning below walks a text the parser has taken, and only finds where
// each part ends; past the end it reads '\0', which ends every part.
char At(std::string_view text, size_t at) { return at < text.size() ? text[at] : '\0'; }

size_t SkipSpace(std::string_view text, size_t at) {
  while (At(text, at) == ' ' || At(text, at) == '\t' || At(text, at) == '\n' || At(text, at) == '\r') ++at;
  return at;
}

// Past the closing quote of the string that opens at at.
size_t SkipString(std::string_view text, size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    // A backslash skips the next byte, so an escaped quote does not end the string.
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

// Past the value that starts at at.
size_t SkipValue(std::string_view text, size_t at) {
  if (At(text, at) == '"') return SkipString(text, at);
  if (At(text, at) != '{' && At(text, at) != '[') {
    while (at < text.size() && std::string_view(",}] \t\n\r").find(text[at]) == std::string_view::npos) ++at;
    return at;
  }
  size_t depth = 0;
  do {
    const char c = At(text, at);
    // Running off the end with brackets still open gives the end of the text.
    if (c == '\0') return text.size();
    if (c == '"') {
      at = SkipString(text, at);
      continue;
    }
    // Strings are skipped whole above, so brackets inside them do not count. In {"a":"}"}, depth
    // only returns to 0 at the final brace.
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++at;
  } while (depth > 0);
  return at;
}

}  // namespace

common::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  if (common::Status appended = Append(out, value); !appended) return common::Fail(appended.error());
  return out;
}

std::optional<std::string_view> MemberText(std::string_view object, std::string_view key) {
  // A leading UTF-8 byte order mark is dropped, matching what the header allows for parsed text.
  if (object.starts_with("\xEF\xBB\xBF")) object.remove_prefix(3);
  size_t at = SkipSpace(object, 0);
  if (At(object, at) != '{') return std::nullopt;
  std::optional<std::string_view> found;
  for (at = SkipSpace(object, at + 1); At(object, at) == '"'; at = SkipSpace(object, at + 1)) {
    const size_t keyEnd = SkipString(object, at);
    // The key as the parser reads it, escapes undone.
    const nlohmann::json name = nlohmann::json::parse(object.substr(at, keyEnd - at), nullptr, false);
    // Skips any space, the colon, and any space after it to land on the value's first byte.
    const size_t valueStart = SkipSpace(object, SkipSpace(object, keyEnd) + 1);
    const size_t valueEnd = SkipValue(object, valueStart);
    if (name.is_string() && name.get_ref<const std::string&>() == key) {
      // Later matches overwrite found, so the last duplicate key wins.
      found = object.substr(valueStart, valueEnd - valueStart);
    }
    at = SkipSpace(object, valueEnd);
    // Anything but a comma after a value ends the walk, normally the closing brace.
    if (At(object, at) != ',') break;
  }
  return found;
}

}  // namespace api
