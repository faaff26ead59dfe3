// The path matchers behind the watch configuration: a glob tree, a regular
// expression, a list of matchers, and a single shell pattern compared
// component by component.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "patterns/glob.h"
#include "patterns/matcher.h"

namespace re2 {
class RE2;
}

namespace patterns {

// Many globs, literal directories and literal files in one tree. A directory
// entry matches the directory and everything below it, files included; a
// file entry matches that file only and is a PartialMatch for every directory
// above it.
class GlobTreeMatcher final : public Matcher, public Storage {
 public:
  // Adds glob as a directory pattern ("/" appended unless present). A glob
  // that does not parse is logged at Error level and left out.
  void AddDirectoryGlob(std::string_view glob);
  // Adds path ("/" appended unless present) with every byte literal.
  void AddDirectory(std::string_view path);
  // Adds path as one file, every byte literal.
  void AddFile(std::string_view path);

  MatchResult MatchDirectory(std::string_view path) const override;
  bool MatchFile(std::string_view path) const override;
  // The literal leading part of every entry, cut before its last "/" ("/home"
  // for /home/*/public_html/, "" for "/"); an entry without "/" gives nothing.
  std::vector<std::string> LiteralPrefixes() const override;
  // The tree, for diagnostics.
  std::string String() const { return tree_.String(); }

 private:
  GlobTree tree_;
};

// A matcher holding every glob of the list, added in order with AddDirectoryGlob.
GlobTreeMatcher NewGlobTreeMatcher(const std::vector<std::string>& globs);

// One regular expression in RE2 syntax, searched anywhere in the path.
class RegexpMatcher final : public Matcher, public Storage {
 public:
  // Match when the expression matches the path as given, else NoMatch; never PartialMatch.
  MatchResult MatchDirectory(std::string_view path) const override;
  bool MatchFile(std::string_view path) const override;
  // One entry: the expression's text without leading "^", up to its first
  // special character and cut before the last "/" in front of it ("" when
  // none); the whole text when it has no special character.
  std::vector<std::string> LiteralPrefixes() const override;
  // Replaces the expression with "<current>|<text>", text with "/" appended
  // unless present. The matcher is unchanged when the join does not compile.
  common::Status AddDirectoryGlob(std::string_view text);
  const std::string& Expression() const;

 private:
  friend common::Result<std::vector<RegexpMatcher>> ToRegexpMatchers(const std::vector<std::string>& expressions);
  explicit RegexpMatcher(std::shared_ptr<const re2::RE2> regexp) : regexp_(std::move(regexp)) {}
  std::shared_ptr<const re2::RE2> regexp_;
};

// One matcher per expression, in order; the first that does not compile ends
// the call with the engine's error.
common::Result<std::vector<RegexpMatcher>> ToRegexpMatchers(const std::vector<std::string>& expressions);

// A list of matchers answering as one: a file matches when some member
// matches it, a directory gets the greatest answer.
class Matchers final : public Matcher, public Storage {
 public:
  Matchers() = default;
  explicit Matchers(std::vector<MatcherPtr> members) : members_(std::move(members)) {}

  MatchResult MatchDirectory(std::string_view path) const override;
  bool MatchFile(std::string_view path) const override;
  // The prefixes of the members that have them, in member order.
  std::vector<std::string> LiteralPrefixes() const override;

 private:
  std::vector<MatcherPtr> members_;
};

// A single shell pattern (see shell_pattern.h) compared with a directory path
// over as many leading components as the shorter of the two has: Match when
// the path is at or below what the pattern names, PartialMatch when it lies on
// the way to it.
class GlobMatcher {
 public:
  const std::string& Pattern() const { return pattern_; }
  // Fails when the pattern is malformed, with the text
  // "MatchShellPattern(filter.pattern=<pattern>, path=<path>) failed: <error>"
  // (ErrBadPattern stays recognisable).
  common::Result<MatchResult> MatchDirectory(std::string_view path) const;

 private:
  friend GlobMatcher NewGlobMatcher(std::string_view pattern);
  explicit GlobMatcher(std::string pattern);
  std::string pattern_;  // ends in "/"
  int slashCount_;
};

// A matcher for pattern with "/" appended unless present.
GlobMatcher NewGlobMatcher(std::string_view pattern);

}  // namespace patterns
