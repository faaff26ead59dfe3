// The watch configuration: five path lists combined in a fixed precedence into
// the one matcher every back-end asks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "patterns/matcher.h"

namespace watcher {

// An administrator's ignore beats everything, the malware ignore list beats
// both watch lists, an administrator's watch beats the suite's own ignore
// list, which beats the suite's own watch list. Only a full Match of an
// ignoring list counts. An absent matcher matches nothing.
//
// The matchers are never changed once built, so a Config and its copies may
// be read by any number of tasks at once; a copy is changed only by replacing
// whole fields.
class Config final : public patterns::Matcher {
 public:
  patterns::MatcherPtr WatchedInternal;  // the suite's own watched paths
  patterns::MatcherPtr WatchedAdmin;     // the administrator's watched paths
  patterns::MatcherPtr IgnoredInternal;  // the suite's own ignored paths
  patterns::MatcherPtr IgnoredMalware;   // paths the malware scanner ignores
  patterns::MatcherPtr IgnoredAdmin;     // the administrator's ignored paths

  patterns::MatchResult MatchDirectory(std::string_view path) const override;
  bool MatchFile(std::string_view path) const override;

  // Which list decides a file, in the order of precedence MatchFile follows.
  enum class FileRule { NotWatched, IgnoredByAdmin, IgnoredAsMalware, IgnoredInternal, WatchedByAdmin, WatchedInternal };
  FileRule RuleForFile(std::string_view path) const;

  // A configuration holding the same five matchers (shared, not copied).
  Config Clone() const { return *this; }

  // The literal prefixes under which anything can be watched: WatchedAdmin's,
  // then WatchedInternal's, duplicates kept. Fails, giving none, when either
  // matcher cannot tell its prefixes.
  common::Result<std::vector<std::string>> LiteralPrefixes() const;
};

}  // namespace watcher
