// One shell pattern and one name, separated by the first line end.
#include <cstdlib>

#include "fuzz_input.h"
#include "patterns/matchers.h"
#include "patterns/shell_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLogging();
  const std::vector<std::string_view> parts = fuzzing::Pieces(fuzzing::Text(data, size), '\n', 2);
  const std::string_view pattern = parts[0];
  const std::string_view name = parts[1];

  (void)patterns::MatchShellPattern(pattern, name);
  // The escaped form of a name is well formed and matches that name.
  common::Result<bool> literal = patterns::MatchShellPattern(patterns::EscapeShellPattern(name), name);
  if (!literal || !*literal) std::abort();
  (void)patterns::NewGlobMatcher(pattern).MatchDirectory(name);
  return 0;
}
