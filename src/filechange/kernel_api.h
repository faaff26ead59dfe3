// The facility's kernel interface: its text records of changed files, and the
// control files that switch recording and acknowledge what was taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "filechange/facility.h"

namespace filechange {

// The kind of a change; the low 8 bits of a record's type field.
enum class EventType : uint8_t {
  Create = 0,
  Mkdir = 1,
  Rmdir = 2,
  Unlink = 3,
  Symlink = 4,
  Link = 5,
  Rename = 6,
  Truncate = 10,
  Chmod = 11,
  Close = 12,
};

// "Create", "Mkdir", ... "Close"; "<unknown>" for the values without a name.
std::string_view EventTypeName(EventType type);

// One record of the facility.
struct Record {
  uint64_t Id = 0;  // the facility's sequence number
  EventType Type = EventType::Create;
  uint64_t UID = 0;  // the user the change is attributed to
  std::string Path;
  bool operator==(const Record&) const = default;
};

// "{5 Close 1000 /home/u/a.php}", the form of log and error messages.
std::string FormatEvent(const Record& event);
// "[{...} {...}]".
std::string FormatEvents(std::span<const Record> events);

// The system's path limit: an unescaped path holds fewer bytes.
inline constexpr size_t kPathMax = 4096;
using PathBuffer = std::array<char, kPathMax>;

// A record that could not be parsed, though its first field reads as its
// sequence number Id: the reader acknowledges it instead of reading it again
// and again.
struct UnparsableRecord {
  std::string Text;
  uint64_t Id = 0;
  std::string Message() const { return Text; }
};

// Undoes the record's escapes ("\\\\" a backslash, "\\n" a newline) into buffer
// and gives a copy. Fails with "end-of-line after new line character" for a
// backslash at the end, "escape character before new line character" for any
// other escaped byte, "path longer than unix.PathMax" when the result would
// fill the buffer.
common::Result<std::string> demanglePathInEvent(std::string_view field, PathBuffer& buffer);

// Fills event from a record's four fields: Id, type (its low 8 bits kept) and
// UID as unsigned decimal numbers, then the path, unescaped as
// demanglePathInEvent does, straight into event.Path, whose room is reused.
// On failure event holds part of the record.
common::Status formEvent(std::string_view id, std::string_view type, std::string_view uid, std::string_view path,
                         Record& event);

// Replaces the content of events with the events of buffer's records (each
// ended by a newline, the last one possibly not). The elements events holds
// already are filled anew, so that their paths' room is reused: a reader that
// parses into the same list pass after pass allocates nothing once the list
// has grown. A record whose first field is no sequence number (an empty line,
// one without a ":") cannot be acknowledged by itself: it is passed over and
// put in skipped (a view into buffer, without its line end), and the parse
// goes on, so that it cannot hold up the records behind it. The first other
// record that cannot be parsed ends the parse with an UnparsableRecord error
// ("unexpected end: <rest quoted>" when a ":" is missing, "parsing <record
// quoted> failed: <field failure>" otherwise); events then holds the events
// before it.
common::Status parseEvents(std::string_view buffer, std::vector<Record>& events,
                           std::vector<std::string_view>& skipped);

// The full paths of the control files, joined once from the facility's directory.
struct ControlFiles {
  explicit ControlFiles(std::string_view dir = kFacilityDir);
  std::string events;
  std::string flush;
  std::string enable;
  std::string maxEvents;
  std::string minEventUid;
};
const ControlFiles& DefaultControlFiles();

// Replaces the file's content with value's decimal digits, no line end. A
// missing file is created with no permission bits.
common::Status writeUInt64(const std::string& path, uint64_t value);

// Acknowledges every record up to id: the facility returns them no more.
common::Status Flush(uint64_t id, const ControlFiles& files = DefaultControlFiles());
// Recording on (1) or off (0).
common::Status EnableSet(bool on, const ControlFiles& files = DefaultControlFiles());
common::Status MaxEventsSet(uint64_t count, const ControlFiles& files = DefaultControlFiles());
// The lowest user id whose changes are recorded.
common::Status MinEventUidSet(uint64_t uid, const ControlFiles& files = DefaultControlFiles());

}  // namespace filechange

template <>
struct fmt::formatter<filechange::Record> : fmt::formatter<std::string_view> {
  auto format(const filechange::Record& event, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(filechange::FormatEvent(event), ctx);
  }
};
