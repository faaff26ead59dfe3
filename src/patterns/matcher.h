// What watchers and the scanner ask of a path list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace patterns {

// Combined by taking the maximum.
enum class MatchResult : int { NoMatch = 0, PartialMatch = 1, Match = 2 };

// "NoMatch", "PartialMatch", "Match", or "unknown" for any other value.
std::string_view MatchResultName(MatchResult result);

// Implementations never change once built, so one may be read by any number
// of tasks at once without a lock.
class Matcher {
 public:
  virtual ~Matcher() = default;
  // PartialMatch: something below the directory may match.
  virtual MatchResult MatchDirectory(std::string_view path) const = 0;
  virtual bool MatchFile(std::string_view path) const = 0;
};

// How matchers are held and shared: built once, then only read.
using MatcherPtr = std::shared_ptr<const Matcher>;

// A path list that can tell the literal path prefixes covering all it matches.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::vector<std::string> LiteralPrefixes() const = 0;
};

}  // namespace patterns
