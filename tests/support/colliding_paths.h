// Paths aimed at a hash table that places a path by libstdc++'s
// std::hash<std::string_view> (a hash with a seed fixed in the library)
// masked to its power-of-two size: each one's home slot lies among the first
// 1024 of every table from 1024 up to 2^tableBits slots, so that linear
// probing walks one ever longer run of taken slots. Anyone can compute such
// names offline; they are how a customer would flood a table hashed so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline constexpr size_t kCollidingRun = 1024;

// count names "<prefix><n>.php" for increasing n that pass the test above.
inline std::vector<std::string> CollidingPaths(size_t count, int tableBits, std::string_view prefix) {
  const uint64_t mask = (uint64_t{1} << tableBits) - 1;
  std::vector<std::string> paths;
  for (uint64_t n = 0; paths.size() < count; ++n) {
    std::string path = std::string(prefix) + std::to_string(n) + ".php";
    if ((std::hash<std::string_view>{}(path)&mask) < kCollidingRun) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace testing_support
