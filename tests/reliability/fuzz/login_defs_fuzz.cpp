// /etc/login.defs and the lowest user id taken from it.
#include "fuzz_input.h"
#include "utils/login_defs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  utils::LoginDefs defs;
  (void)defs.Init(fuzzing::WriteScratchFile("login.defs", fuzzing::Text(data, size)));
  (void)defs.UidMin();
  return 0;
}
