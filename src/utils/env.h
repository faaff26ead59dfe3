// Settings read from the environment.
#pragma once

#include <cstdint>
#include <string>

namespace utils {

// The environment variable `name` as a base-10 number (an optional sign, then
// digits only), or fallback when it is unset, empty, not such a number or out
// of the 64-bit range.
int64_t EnvDefaultInt(const std::string& name, int64_t fallback);

}  // namespace utils
