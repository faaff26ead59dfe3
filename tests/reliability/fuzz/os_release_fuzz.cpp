// /etc/os-release, or /etc/system-release when the first is missing: an
// input starting with a zero byte is the second file's content.
#include "fuzz_input.h"
#include "utils/os.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzzing::Text(data, size);
  utils::OsReleaseTable table;
  if (input.starts_with('\0')) {
    const std::string systemRelease = fuzzing::WriteScratchFile("system-release", input.substr(1));
    table = utils::readOsRelease(fuzzing::ScratchDir() + "/missing-os-release", systemRelease);
  } else {
    table = utils::readOsRelease(fuzzing::WriteScratchFile("os-release", input), "/nonexistent");
  }
  (void)utils::OsName(table);
  (void)utils::OsVersion(table);
  return 0;
}
