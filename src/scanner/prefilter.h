// A cheap content test applied to every changed file outside the base
// directories: only files whose first 50 bytes look like a script, or hold one
// of a fixed set of suspicious patterns, go on to the resident scanner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "watcher/watcher.h"

namespace scanner {

class Prefilter {
 public:
  // Files below any of basedirs (each made to end in "/") pass unread.
  explicit Prefilter(const std::vector<std::string>& basedirs);

  // True when the file is to be scanned: its header as the back-end read it,
  // or else as read now through the path.
  bool Match(const watcher::FileEvent& event) const;

  // False when the path lies below one of the base directories.
  bool shouldApplyPreFiltering(std::string_view path) const;

  const std::vector<std::string>& IgnoredPaths() const { return ignoredPaths_; }

 private:
  std::vector<std::string> ignoredPaths_;
};

// The header expressions.
const std::vector<std::string>& HeaderRegexTexts();

// Whether any header expression matches somewhere in the bytes; never for none.
bool MatchesHeader(std::string_view header);

}  // namespace scanner
