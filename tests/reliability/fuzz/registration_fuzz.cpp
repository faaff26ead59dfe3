// The host's registration file. A record taken from it is the text of one
// JSON object, and reads as the same value as the file's "license" member.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "api/correlation.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::Text(data, size);
  common::Result<api::Registration> read = api::ReadRegistration(fuzzing::WriteScratchFile("registration.json", text));
  if (!read) return 0;
  const nlohmann::json record = nlohmann::json::parse(read->record, nullptr, false);
  if (!record.is_object()) std::abort();
  const nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
  const auto license = file.find("license");
  const bool absent = license == file.end() || license->is_null();
  if (absent ? record != nlohmann::json::object() : record != *license) std::abort();
  return 0;
}
