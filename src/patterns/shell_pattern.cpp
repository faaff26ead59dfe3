#include "patterns/shell_pattern.h"

#include <optional>
#include <vector>

namespace patterns {
namespace {

// One class member at i, plain or escaped; i moves past it. None where a
// member is due but absent or is "-" or "]".
std::optional<unsigned char> ReadMember(std::string_view pattern, size_t& i) {
  if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return std::nullopt;
  if (pattern[i] == '\\' && ++i >= pattern.size()) return std::nullopt;
  return static_cast<unsigned char>(pattern[i++]);
}

struct ClassScan {
  size_t next;   // just after the closing "]"
  bool matched;  // whether byte is in the class
};

// Reads the class whose "[" is at position and tests byte against it (a
// negative byte only checks the syntax).
std::optional<ClassScan> ScanClass(std::string_view pattern, size_t position, int byte) {
  size_t i = position + 1;
  const bool negated = i < pattern.size() && pattern[i] == '^';
  if (negated) ++i;
  bool matched = false;
  for (int ranges = 0;; ++ranges) {
    if (ranges > 0 && i < pattern.size() && pattern[i] == ']') return ClassScan{i + 1, matched != negated};
    const std::optional<unsigned char> low = ReadMember(pattern, i);
    if (!low) return std::nullopt;
    std::optional<unsigned char> high = low;
    if (i < pattern.size() && pattern[i] == '-') {
      ++i;
      high = ReadMember(pattern, i);
      if (!high) return std::nullopt;
    }
    if (byte >= *low && byte <= *high) matched = true;
  }
}

bool WellFormed(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '\\') {
      if (i + 1 >= pattern.size()) return false;
      i += 2;
    } else if (pattern[i] == '[') {
      const std::optional<ClassScan> scan = ScanClass(pattern, i, -1);
      if (!scan) return false;
      i = scan->next;
    } else {
      ++i;
    }
  }
  return true;
}

// Backtracking over the spans of each "*"; pattern is well formed. Whether
// the rest matches depends only on where both texts stand, so a few stars
// before a part that fails would retry the same positions exponentially often:
// past kRememberAfter tries the positions that failed are kept and not tried
// again. The usual patterns never get there and allocate nothing.
class Search {
 public:
  Search(std::string_view pattern, std::string_view name) : pattern_(pattern), name_(name) {}

  bool MatchFrom(size_t pi, size_t ni) {
    if (++steps_ > kRememberAfter) {
      if (failed_.empty()) failed_.resize((pattern_.size() + 1) * (name_.size() + 1));
      if (failed_[pi * (name_.size() + 1) + ni]) return false;
    }
    const bool matched = Step(pi, ni);
    if (!matched && !failed_.empty()) failed_[pi * (name_.size() + 1) + ni] = true;
    return matched;
  }

 private:
  static constexpr size_t kRememberAfter = 4096;

  bool Step(size_t pi, size_t ni) {
    const std::string_view pattern = pattern_;
    const std::string_view name = name_;
    while (pi < pattern.size()) {
      if (pattern[pi] == '*') {
        while (pi < pattern.size() && pattern[pi] == '*') ++pi;
        for (size_t end = ni;; ++end) {
          if (MatchFrom(pi, end)) return true;
          if (end == name.size() || name[end] == '/') return false;
        }
      }
      if (ni == name.size()) return false;
      const unsigned char byte = static_cast<unsigned char>(name[ni++]);
      if (pattern[pi] == '?') {
        if (byte == '/') return false;
        ++pi;
      } else if (pattern[pi] == '[') {
        const std::optional<ClassScan> scan = ScanClass(pattern, pi, byte);
        if (!scan || !scan->matched) return false;
        pi = scan->next;
      } else {
        if (pattern[pi] == '\\') ++pi;
        if (static_cast<unsigned char>(pattern[pi++]) != byte) return false;
      }
    }
    return ni == name.size();
  }

  std::string_view pattern_;
  std::string_view name_;
  size_t steps_ = 0;
  std::vector<bool> failed_;  // by pi * (name size + 1) + ni
};

}  // namespace

common::Result<bool> MatchShellPattern(std::string_view pattern, std::string_view name) {
  if (!WellFormed(pattern)) return common::Fail(ErrBadPattern);
  return Search(pattern, name).MatchFrom(0, 0);
}

std::string EscapeShellPattern(std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size());
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace patterns
