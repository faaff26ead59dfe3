// Shell-style comparison of one path with one pattern, anchored at both ends.
//
// Pattern syntax: "*" any run of bytes other than "/", "?" one byte other
// than "/", "[...]" one byte of a non-empty class of bytes and ranges lo-hi
// ("^" first negates; inside, "-" and "]" must be escaped, and a class may
// hold "/"), a backslash makes the next byte literal. Bytes are compared as
// they are; no encoding is decoded.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace patterns {

// A malformed pattern: an unclosed or empty class, a range without its end,
// a "-" or "]" where a class member is due, a trailing backslash.
inline constexpr common::Sentinel ErrBadPattern{"syntax error in pattern"};

// Whether name matches pattern as a whole. A malformed pattern fails with
// ErrBadPattern whether or not name would match.
common::Result<bool> MatchShellPattern(std::string_view pattern, std::string_view name);

// The pattern that matches text and nothing else: "*", "?", "[", "]" and the
// backslash each get a backslash in front. Always well formed.
std::string EscapeShellPattern(std::string_view text);

}  // namespace patterns
