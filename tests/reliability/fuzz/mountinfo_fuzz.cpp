// A mount table as /proc/<pid>/mountinfo gives it.
#include "fuzz_input.h"
#include "proc/mountinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::Result<std::vector<proc::MountInfo>> mounts = proc::ParseMountInfo(fuzzing::Text(data, size));
  if (mounts) (void)proc::MountPoints(*mounts);
  return 0;
}
