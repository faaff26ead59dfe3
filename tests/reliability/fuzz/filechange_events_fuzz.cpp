// The records of the file change facility's "events" file. Each event holds
// the numbers of its record, as the general number parser reads them, and
// gives the same event again when written back as a record.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "filechange/kernel_api.h"
#include "fuzz_input.h"
#include "utils/numbers.h"

namespace {

// The record of event with its path escaped as the facility writes it.
std::string Record(const filechange::Record& event) {
  std::string record = fmt::format("{}:{}:{}:", event.Id, static_cast<unsigned>(event.Type), event.UID);
  for (char c : event.Path) {
    if (c == '\\') {
      record += "\\\\";
    } else if (c == '\n') {
      record += "\\n";
    } else {
      record += c;
    }
  }
  return record;
}

// The record's Id, type and UID fields, as far as it has them.
std::vector<std::string_view> NumberFields(std::string_view record) {
  std::vector<std::string_view> fields;
  for (size_t colon; fields.size() < 3 && (colon = record.find(':')) != std::string_view::npos;) {
    fields.push_back(record.substr(0, colon));
    record.remove_prefix(colon + 1);
  }
  return fields;
}

bool HoldsNumbers(const filechange::Record& event, std::string_view record) {
  const std::vector<std::string_view> fields = NumberFields(record);
  if (fields.size() != 3) return false;
  common::Result<uint64_t> id = utils::ParseUint(fields[0]);
  common::Result<uint64_t> type = utils::ParseUint(fields[1]);
  common::Result<uint64_t> uid = utils::ParseUint(fields[2]);
  return id && type && uid && event.Id == *id && static_cast<uint64_t>(event.Type) == (*type & 0xff) &&
         event.UID == *uid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<filechange::Record> events;
  std::vector<std::string_view> skipped;
  common::Status parsed = filechange::parseEvents(fuzzing::Text(data, size), events, skipped);
  if (!parsed) (void)parsed.error().Message();
  (void)filechange::FormatEvents(events);
  // The records in order, each either an event or skipped, until the failure.
  std::string_view rest = fuzzing::Text(data, size);
  size_t nextEvent = 0, nextSkipped = 0;
  while (!rest.empty() && (nextEvent < events.size() || nextSkipped < skipped.size())) {
    const size_t end = rest.find('\n');
    const std::string_view record = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (nextSkipped < skipped.size() && skipped[nextSkipped].data() == record.data()) {
      // Skipped only when the Id cannot be read, and whole.
      const std::vector<std::string_view> fields = NumberFields(record);
      if (skipped[nextSkipped] != record || (fields.size() > 0 && utils::ParseUint(fields[0]))) std::abort();
      ++nextSkipped;
      continue;
    }
    if (nextEvent == events.size()) std::abort();  // a record neither parsed nor skipped before the failure
    const filechange::Record& event = events[nextEvent++];
    if (!HoldsNumbers(event, record) || event.Path.size() >= filechange::kPathMax) std::abort();
    std::vector<filechange::Record> again;
    std::vector<std::string_view> none;
    if (!filechange::parseEvents(Record(event), again, none) || again.size() != 1 || again[0] != event ||
        !none.empty()) {
      std::abort();
    }
  }
  if (nextEvent != events.size() || nextSkipped != skipped.size()) std::abort();
  if (parsed && !rest.empty()) std::abort();  // a record left without its event
  return 0;
}
