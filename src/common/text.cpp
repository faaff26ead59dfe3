/*
 * Quotes text the way Go's %q does, handles slash-separated paths purely lexically, and stamps log
 * lines with local time. Quote steps through the text one UTF-8 sequence at a time with DecodeRune
 * and keeps only what Printable accepts; JoinPath and DirName pass their paths through CleanPath.
 */
#include "common/text.h"

#include <cstdint>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace common {

// Reads byte(i) unchecked, so i must be below text.size(); the lead byte's high bits choose the
// sequence length and how many payload bits it carries.
size_t DecodeRune(std::string_view text, size_t i, char32_t& rune) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  char32_t min;
  if (lead < 0x80) {
    rune = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of text gives
  // 0.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i + k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it gives 0; surrogates
  // and values past U+10FFFF fail too.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return length;
}

namespace {

// Code points Go's strconv.IsPrint rejects that occur in practice: C1 controls,
// the soft hyphen, line and paragraph separators, the byte-order mark,
// non-characters and private-use planes' ends.
bool Printable(char32_t rune) {
  if (rune < 0x20 || rune == 0x7F) return false;
  if (rune >= 0x80 && rune <= 0xA0) return false;
  if (rune == 0xAD || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) return false;
  if ((rune >= 0x200B && rune <= 0x200F) || (rune >= 0x202A && rune <= 0x202E)) return false;
  // Matches the last two code points of each plane, e.g. 0xFFFE and 0x1FFFF.
  if ((rune & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t rune;
    const size_t length = DecodeRune(text, i, rune);
    // A bad byte is escaped alone and decoding resumes at the next one, so valid text after it
    // stays readable.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // These are tested before Printable, so a tab becomes \t rather than \x09.
    switch (rune) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (Printable(rune)) {
          out.append(text.substr(i, length));
        } else if (rune < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if (rune < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          // E.g. U+10FFFF, a non-character, becomes \U0010ffff.
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the last slash, so a trailing slash yields an empty element, which is
  // skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // Cancels the previous element; with none to cancel, ".." is kept in a relative path
      // (a/../../b gives ../b) and dropped at the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  // Unlike CleanPath, two empty inputs give "", not ".".
  if (first.empty() && second.empty()) return "";
  if (first.empty()) return CleanPath(second);
  if (second.empty()) return CleanPath(first);
  std::string joined(first);
  joined += '/';
  joined.append(second);
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop stops at one byte, so "///" arrives here as "/".
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeps the slash so that /a cleans to "/", not to an empty path.
  return CleanPath(path.substr(0, slash + 1));
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return buffer;
}

}  // namespace common
