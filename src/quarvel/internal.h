// Module-internal helpers shared by the job writer and the cleaner.
#pragma once

#include <string>

namespace quarvel {

// The JSON parser's message without its "[json.exception.parse_error.101] "
// tag, after "json: ".
std::string parseErrorText(const char* what);

}  // namespace quarvel
