// Duration texts as Go's time.ParseDuration reads them: "90m", "1h30m",
// "-1.5h", "300ms", "0".
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace config {

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit of "ns", "us" (or "µs", "μs"), "ms", "s", "m" or "h".
// Errors: time: invalid duration "x"; time: missing unit in duration "1";
// time: unknown unit "d" in duration "1d". A value beyond the range of
// nanoseconds is invalid.
common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace config
