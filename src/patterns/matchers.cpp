/*
 * Implements the matchers declared in matchers.h. GlobTreeMatcher stores directory globs, literal
 * directories and literal files as GlobTree entries: directories end in "/" and files in a zero
 * byte, and each path it is asked about gets the same ending, so the two kinds never match each
 * other. RegexpMatcher holds one shared compiled RE2, and adding a glob recompiles an alternation
 * and swaps the pointer. Matchers combines its members by taking the maximum. GlobMatcher cuts
 * either the pattern or the path to the depth of the shallower one, then compares them as shell
 * patterns.
 */
#include "patterns/matchers.h"

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

#include "common/text.h"
#include "logging/logging.h"
#include "patterns/shell_pattern.h"
#include "utils/strings.h"

namespace patterns {
namespace {

// A path with one byte put at its end, built on the stack for usual lengths
// so that matching allocates nothing.
class SuffixedPath {
 public:
  // A path shorter than the buffer, which is at most 1023 bytes, fits with its extra byte in
  // small_, so no allocation is made; a 1024-byte path goes to large_.
  SuffixedPath(std::string_view path, char last) {
    if (path.size() < sizeof small_) {
      if (!path.empty()) std::memcpy(small_, path.data(), path.size());
      small_[path.size()] = last;
      view_ = std::string_view(small_, path.size() + 1);
    } else {
      large_.reserve(path.size() + 1);
      large_.append(path);
      large_ += last;
      view_ = large_;
    }
  }
  // view_ may point into this object's own buffer, so a copy would still point at the source;
  // copying is therefore disabled.
  SuffixedPath(const SuffixedPath&) = delete;
  SuffixedPath& operator=(const SuffixedPath&) = delete;
  std::string_view View() const { return view_; }

 private:
  char small_[1024];
  std::string large_;
  std::string_view view_;
};

std::string WithSlash(std::string_view path) {
  std::string text(path);
  // An empty path becomes "/"; a path already ending in "/" gets no second one.
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

std::vector<TreeChar> LiteralChars(std::string_view bytes) {
  std::vector<TreeChar> chars;
  chars.reserve(bytes.size());
  // Every byte becomes literal, so a "*" or "[" in a real path is matched as that byte only.
  for (char c : bytes) chars.push_back(TreeChar::Byte(static_cast<unsigned char>(c)));
  return chars;
}

common::Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& expression) {
  re2::RE2::Options options;
  // Errors come back through ok() and error() and are not logged by RE2 as well.
  options.set_log_errors(false);
  auto regexp = std::make_shared<const re2::RE2>(expression, options);
  if (!regexp->ok()) return common::Fail(common::Error::New(regexp->error()));
  return regexp;
}

}  // namespace

std::string_view MatchResultName(MatchResult result) {
  switch (result) {
    case MatchResult::NoMatch: return "NoMatch";
    case MatchResult::PartialMatch: return "PartialMatch";
    case MatchResult::Match: return "Match";
  }
  return "unknown";
}

// ---- GlobTreeMatcher ----

void GlobTreeMatcher::AddDirectoryGlob(std::string_view glob) {
  const std::string text = WithSlash(glob);
  common::Result<std::vector<TreeChar>> chars = ParseGlob(text);
  if (!chars) {
    // The tree is left unchanged, and later globs are still added.
    logging::Errorf("failed to parse glob {}: {}", common::Quote(text), chars.error().Message());
    return;
  }
  tree_.Add(*chars);
}

void GlobTreeMatcher::AddDirectory(std::string_view path) { tree_.Add(LiteralChars(WithSlash(path))); }

void GlobTreeMatcher::AddFile(std::string_view path) {
  std::vector<TreeChar> chars = LiteralChars(path);
  // The zero byte ends the entry. Take the file "/a/b": MatchFile("/a/b") tests "/a/b\0" and gets
  // Match. MatchFile("/a/bc") tests "/a/bc\0" and fails at 'c'. MatchDirectory("/a") tests "/a/",
  // which ends early and gives PartialMatch.
  chars.push_back(TreeChar::Byte(0));
  tree_.Add(chars);
}

MatchResult GlobTreeMatcher::MatchDirectory(std::string_view path) const {
  // A path that already ends in "/" is matched without copying.
  if (!path.empty() && path.back() == '/') return tree_.Match(path);
  return tree_.Match(SuffixedPath(path, '/').View());
}

bool GlobTreeMatcher::MatchFile(std::string_view path) const {
  // A PartialMatch counts as false for a file.
  return tree_.Match(SuffixedPath(path, '\0').View()) == MatchResult::Match;
}

std::vector<std::string> GlobTreeMatcher::LiteralPrefixes() const {
  std::vector<std::string> prefixes;
  for (std::string& entry : tree_.LiteralPrefixes()) {
    const size_t slash = entry.rfind('/');
    // An entry with no "/" at all, such as the empty prefix of a glob starting with "*", gives no
    // prefix. A file entry "/a/b\0" gives "/a".
    if (slash == std::string::npos) continue;
    entry.resize(slash);
    prefixes.push_back(std::move(entry));
  }
  return prefixes;
}

GlobTreeMatcher NewGlobTreeMatcher(const std::vector<std::string>& globs) {
  GlobTreeMatcher matcher;
  for (const std::string& glob : globs) matcher.AddDirectoryGlob(glob);
  return matcher;
}

// ---- RegexpMatcher ----

MatchResult RegexpMatcher::MatchDirectory(std::string_view path) const {
  return MatchFile(path) ? MatchResult::Match : MatchResult::NoMatch;
}

bool RegexpMatcher::MatchFile(std::string_view path) const {
  // This is an unanchored search with no submatches, so only whether the expression occurs
  // anywhere counts.
  return regexp_->Match(path, 0, path.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::vector<std::string> RegexpMatcher::LiteralPrefixes() const {
  std::string_view text = regexp_->pattern();
  while (!text.empty() && text.front() == '^') text.remove_prefix(1);
  // For example, "^/var/log/.*" loses its "^", and its first special byte is the "." at index 9.
  // The last "/" before it is at index 8, giving "/var/log".
  const size_t special = text.find_first_of(".^$*+?{}[]\\|()");
  if (special == std::string_view::npos) return {std::string(text)};
  const size_t slash = text.substr(0, special).rfind('/');
  if (slash == std::string_view::npos) return {std::string()};
  return {std::string(text.substr(0, slash))};
}

common::Status RegexpMatcher::AddDirectoryGlob(std::string_view text) {
  // regexp_ is replaced only after the joined text compiles. Other matchers sharing the old RE2
  // keep it.
  common::Result<std::shared_ptr<const re2::RE2>> joined = Compile(regexp_->pattern() + "|" + WithSlash(text));
  if (!joined) return common::Fail(joined.error());
  regexp_ = std::move(*joined);
  return {};
}

const std::string& RegexpMatcher::Expression() const { return regexp_->pattern(); }

common::Result<std::vector<RegexpMatcher>> ToRegexpMatchers(const std::vector<std::string>& expressions) {
  std::vector<RegexpMatcher> matchers;
  matchers.reserve(expressions.size());
  for (const std::string& expression : expressions) {
    common::Result<std::shared_ptr<const re2::RE2>> regexp = Compile(expression);
    if (!regexp) return common::Fail(regexp.error());
    matchers.push_back(RegexpMatcher(std::move(*regexp)));
  }
  return matchers;
}

// ---- Matchers ----

MatchResult Matchers::MatchDirectory(std::string_view path) const {
  MatchResult best = MatchResult::NoMatch;
  for (const MatcherPtr& member : members_) {
    // Null members are skipped and count as NoMatch.
    if (!member) continue;
    best = std::max(best, member->MatchDirectory(path));
    // Match is the greatest result, so the remaining members cannot change the answer.
    if (best == MatchResult::Match) break;
  }
  return best;
}

bool Matchers::MatchFile(std::string_view path) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const MatcherPtr& member) { return member && member->MatchFile(path); });
}

std::vector<std::string> Matchers::LiteralPrefixes() const {
  std::vector<std::string> prefixes;
  for (const MatcherPtr& member : members_) {
    // Members that are not also Storage add nothing.
    if (const auto* storage = dynamic_cast<const Storage*>(member.get())) {
      for (std::string& prefix : storage->LiteralPrefixes()) prefixes.push_back(std::move(prefix));
    }
  }
  return prefixes;
}

// ---- GlobMatcher ----

GlobMatcher::GlobMatcher(std::string pattern)
    : pattern_(std::move(pattern)), slashCount_(static_cast<int>(std::count(pattern_.begin(), pattern_.end(), '/'))) {}

GlobMatcher NewGlobMatcher(std::string_view pattern) { return GlobMatcher(WithSlash(pattern)); }

common::Result<MatchResult> GlobMatcher::MatchDirectory(std::string_view path) const {
  const std::string directory = WithSlash(path);
  const int slashes = static_cast<int>(std::count(directory.begin(), directory.end(), '/'));
  std::string_view pattern = pattern_;
  std::string_view name = directory;
  MatchResult onMatch = MatchResult::Match;
  if (slashes < slashCount_) {
    // The path is shallower: compare it with as many leading components of the pattern.
    pattern = pattern.substr(0, static_cast<size_t>(utils::IndexNth(pattern, U'/', slashes)) + 1);
    onMatch = MatchResult::PartialMatch;
  } else if (slashes > slashCount_) {
    // The path is deeper: compare its leading components with the pattern.
    name = name.substr(0, static_cast<size_t>(utils::IndexNth(name, U'/', slashCount_)) + 1);
  }
  common::Result<bool> matched = MatchShellPattern(pattern, name);
  if (!matched) {
    return common::Fail(common::Wrapf(matched.error(), "MatchShellPattern(filter.pattern={}, path={}) failed: {}",
                                      pattern, name, matched.error()));
  }
  return *matched ? onMatch : MatchResult::NoMatch;
}

}  // namespace patterns
