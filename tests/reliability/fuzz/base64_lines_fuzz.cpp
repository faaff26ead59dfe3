// The malware scanner's ignore list: one base64 path a line.
#include <cstdlib>

#include "common/base64.h"
#include "fuzz_input.h"
#include "scanner/scanner_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::Text(data, size);
  (void)scanner::parseMalwareIgnorePaths(input);
  // Whatever is encoded decodes back to itself.
  common::Result<std::string> decoded = common::Base64Decode(common::Base64Encode(input));
  if (!decoded || *decoded != input) std::abort();
  return 0;
}
