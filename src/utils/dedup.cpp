#include "utils/dedup.h"

#include <string_view>
#include <unordered_set>

namespace utils {

std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& texts) {
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> seen;  // views into `texts`, which outlives the set
  for (const std::string& text : texts) {
    if (seen.insert(text).second) unique.push_back(text);
  }
  return unique;
}

}  // namespace utils
