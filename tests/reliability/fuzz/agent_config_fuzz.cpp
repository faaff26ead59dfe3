// The agent's merged configuration file.
#include "agent/config.h"
#include "fuzz_input.h"

// Writes each input to a scratch file and parses it as the agent's configuration, discarding the
// result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)agent::ReadConfig(fuzzing::WriteScratchFile("velmora-merged.config", fuzzing::Text(data, size)));
  return 0;
}
