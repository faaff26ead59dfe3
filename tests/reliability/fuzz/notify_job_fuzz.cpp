// A notify job's content; one that reads gives the same paths when written
// and read again.
#include <cstdlib>

#include "fuzz_input.h"
#include "quarvel/job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarvel::Job read;
  if (!read.UnmarshalJSON(fuzzing::Text(data, size))) return 0;
  quarvel::Job again;
  if (!again.UnmarshalJSON(read.MarshalJSON()) || again.Files != read.Files) std::abort();
  return 0;
}
