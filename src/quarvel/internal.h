// Module-internal helpers shared by the job writer and the cleaner.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quarvel {

// Writes all of data, retrying short and interrupted writes; the error is
// "write <path>: <reason>".
common::Status writeAll(int fd, std::string_view data, const std::string& path);

// The JSON parser's message without its "[json.exception.parse_error.101] "
// tag, after "json: ".
std::string parseErrorText(const char* what);

}  // namespace quarvel
