// What watchers and the scanner ask of a path list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace patterns {

// Combined by taking the maximum.
enum class MatchResult : int { NoMatch = 0, PartialMatch = 1, Match = 2 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  // PartialMatch: something below the directory may match.
  virtual MatchResult MatchDirectory(std::string_view path) const = 0;
  virtual bool MatchFile(std::string_view path) const = 0;
};

// A path list that can tell the literal path prefixes covering all it matches.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::vector<std::string> LiteralPrefixes() const = 0;
};

}  // namespace patterns
