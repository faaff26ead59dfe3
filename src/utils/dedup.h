// Removing repeated entries from lists of texts.
#pragma once

#include <string>
#include <vector>

namespace utils {

// The texts without repeats: the first occurrence of each is kept, in order.
std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& texts);

}  // namespace utils
