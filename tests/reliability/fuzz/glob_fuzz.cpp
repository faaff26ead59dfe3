// Globs and their character classes: every line but the last is a directory
// glob of one tree, the last line a path matched against it.
#include <cstdlib>

#include "fuzz_input.h"
#include "patterns/glob.h"
#include "patterns/matchers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLogging();
  std::string_view input = fuzzing::Text(data, size);
  const size_t lastLine = input.rfind('\n');
  const std::string_view path = lastLine == std::string_view::npos ? input : input.substr(lastLine + 1);
  const std::string_view globs = lastLine == std::string_view::npos ? std::string_view() : input.substr(0, lastLine);

  patterns::GlobTree tree;
  patterns::GlobTreeMatcher matcher;
  std::vector<patterns::TreeChar> wildcards;
  for (std::string_view glob : fuzzing::Pieces(globs, '\n', 64)) {
    common::Result<std::vector<patterns::TreeChar>> chars = patterns::ParseGlob(glob);
    if (chars) {
      tree.Add(*chars);
      for (const patterns::TreeChar& c : *chars) {
        if (!c.IsByte() && wildcards.size() < 32) wildcards.push_back(c);
      }
    }
    if (glob.starts_with('[')) (void)patterns::ParseCharClass(glob, 1);
    matcher.AddDirectoryGlob(glob);
  }
  // The tree files wildcards under their keys: equal keys for equal wildcards only.
  for (size_t i = 0; i < wildcards.size(); ++i) {
    for (size_t j = i + 1; j < wildcards.size(); ++j) {
      if (wildcards[i].Equal(wildcards[j]) != (wildcards[i].Key() == wildcards[j].Key())) std::abort();
    }
  }
  matcher.AddFile(path);
  (void)tree.Match(path);
  (void)tree.LiteralPrefixes();
  (void)tree.String();
  (void)matcher.MatchDirectory(path);
  if (!matcher.MatchFile(path)) std::abort();  // just added as a file
  (void)matcher.LiteralPrefixes();
  return 0;
}
