// Small list helpers.
#pragma once

#include <string>
#include <vector>

namespace utils {

// A new list of f applied to each element, in order.
template <class F>
std::vector<std::string> MapStrings(F&& f, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& element : list) out.push_back(f(element));
  return out;
}

// A new list of the elements for which keep is true, in order.
template <class F>
std::vector<std::string> FilterStrings(F&& keep, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& element : list) {
    if (keep(element)) out.push_back(element);
  }
  return out;
}

}  // namespace utils
