/*
 * Reads an integer setting from the environment and falls back whenever the variable is unset or
 * ParseInt rejects its text.
 */
#include "utils/env.h"

#include <cstdlib>

#include "utils/numbers.h"

namespace utils {

int64_t EnvDefaultInt(const std::string& name, int64_t fallback) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return fallback;
  common::Result<int64_t> parsed = ParseInt(value);
  return parsed ? *parsed : fallback;
}

}  // namespace utils
