// The daemon's own configuration file and the duration texts in it.
#include "config/config.h"
#include "config/duration.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzzing::Text(data, size);
  config::ReadResult read = config::ReadConfig(fuzzing::WriteScratchFile("config.yaml", input));
  (void)config::FormatConfig(read.config);
  (void)config::ParseDuration(input);
  return 0;
}
