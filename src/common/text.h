// Text helpers shared by every module: Go-compatible quoting (the "%q" form of
// log lines and error texts), lexical path handling and the log-line time stamp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// A double-quoted text with Go's escapes: \a \b \f \n \r \t \v \\ \", \xHH for
// bytes that are not valid UTF-8 and for ASCII controls, \uHHHH for other
// non-printable code points. Valid printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

// Decodes the UTF-8 sequence at text[i] (i < text.size()) into rune; gives its
// length, or 0 when the bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view text, size_t i, char32_t& rune);

// The shortest lexically equivalent path (Go's path/filepath.Clean): repeated
// slashes folded, "." elements removed, ".." elements resolved against what
// precedes them; "" becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/", then cleaned; "" when all are empty.
std::string JoinPath(std::string_view first, std::string_view second);

// The last element of path, without trailing slashes ("/" for "/", "." for "").
std::string BaseName(std::string_view path);

// All but the last element of path, cleaned (Go's filepath.Dir).
std::string DirName(std::string_view path);

// The local date and time as "2006/01/02 15:04:05 " (with the blank), put in
// front of log lines by both programs' loggers.
std::string LocalTimestamp();

// Hashes texts and views of them alike, so that a lookup by view copies nothing.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

}  // namespace common
