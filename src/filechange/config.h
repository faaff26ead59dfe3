// The facility's configuration file: the directory globs it covers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "filechange/facility.h"

namespace filechange {

// The include values in file order; on a read failure, those read before it.
struct [[nodiscard]] ConfigResult {
  std::vector<std::string> includes;
  std::optional<common::Error> error;
};

// Each line trimmed; lines beginning with "#" skipped; a line split at its
// first "=" whose key is exactly "include" gives its value as it is (possibly
// empty). A line longer than 64 KiB is a read failure (utils::ErrLineTooLong).
// path only names the file in read errors.
ConfigResult parseConfig(const common::Fd& stream, std::string_view path);

// Opens the file (its open failure is returned as it is) and parses it.
ConfigResult ReadConfig(std::string_view path = kConfigPath);

}  // namespace filechange
