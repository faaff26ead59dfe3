#include "filechange/kernel_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "common/fd.h"
#include "common/text.h"
#include "utils/numbers.h"

namespace filechange {
namespace {

// The Id of a record whose later fields failed, when its first field reads as one.
std::optional<uint64_t> leadingId(std::string_view record) {
  const size_t colon = record.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  common::Result<uint64_t> id = utils::ParseUint(record.substr(0, colon));
  if (!id) return std::nullopt;
  return *id;
}

// Decimal digits into value without the general parser's per-digit division;
// false for anything it would not accept (no digits, another byte, overflow).
bool quickUint(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9 || __builtin_mul_overflow(result, 10, &result) || __builtin_add_overflow(result, digit, &result)) {
      return false;
    }
  }
  value = result;
  return true;
}

// Undoes the escapes of field into out, which has room for
// min(field.size(), kPathMax) bytes (unescaping never lengthens); gives the
// unescaped length.
common::Result<size_t> unescape(std::string_view field, char* out) {
  size_t length = 0;
  for (size_t escape; (escape = field.find('\\')) != std::string_view::npos; field.remove_prefix(escape + 2)) {
    // The bytes up to the backslash, copied as they are.
    if (length + escape >= kPathMax) return common::Fail(common::Error::New("path longer than unix.PathMax"));
    field.copy(out + length, escape);
    length += escape;
    if (escape + 1 == field.size()) return common::Fail(common::Error::New("end-of-line after new line character"));
    const char escaped = field[escape + 1];
    if (escaped == '\\') {
      out[length++] = '\\';
    } else if (escaped == 'n') {
      out[length++] = '\n';
    } else {
      return common::Fail(common::Error::New("escape character before new line character"));
    }
    if (length == kPathMax) return common::Fail(common::Error::New("path longer than unix.PathMax"));
  }
  if (length + field.size() >= kPathMax) return common::Fail(common::Error::New("path longer than unix.PathMax"));
  field.copy(out + length, field.size());
  return length + field.size();
}

// The record's path field unescaped into path, reusing its room. Most paths
// hold no escape: copied as they are.
common::Status demangleInto(std::string_view field, std::string& path) {
  if (field.find('\\') == std::string_view::npos) {
    if (field.size() >= kPathMax) return common::Fail(common::Error::New("path longer than unix.PathMax"));
    path.assign(field);
    return {};
  }
  path.resize(std::min(field.size(), kPathMax));
  common::Result<size_t> length = unescape(field, path.data());
  if (!length) return common::Fail(length.error());
  path.resize(*length);
  return {};
}

}  // namespace

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::Create: return "Create";
    case EventType::Mkdir: return "Mkdir";
    case EventType::Rmdir: return "Rmdir";
    case EventType::Unlink: return "Unlink";
    case EventType::Symlink: return "Symlink";
    case EventType::Link: return "Link";
    case EventType::Rename: return "Rename";
    case EventType::Truncate: return "Truncate";
    case EventType::Chmod: return "Chmod";
    case EventType::Close: return "Close";
  }
  return "<unknown>";
}

std::string FormatEvent(const Event& event) {
  return fmt::format("{{{} {} {} {}}}", event.Id, EventTypeName(event.Type), event.UID, event.Path);
}

std::string FormatEvents(std::span<const Event> events) {
  std::string text = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) text += ' ';
    text += FormatEvent(events[i]);
  }
  text += ']';
  return text;
}

common::Result<std::string> demanglePathInEvent(std::string_view field, PathBuffer& buffer) {
  common::Result<size_t> length = unescape(field, buffer.data());
  if (!length) return common::Fail(length.error());
  return std::string(buffer.data(), *length);
}

common::Status formEvent(std::string_view id, std::string_view type, std::string_view uid, std::string_view path,
                         Event& event) {
  uint64_t typeNumber = 0;
  if (!quickUint(id, event.Id) || !quickUint(type, typeNumber) || !quickUint(uid, event.UID)) {
    // The parser of record names the failure.
    for (std::string_view field : {id, type, uid}) {
      if (common::Result<uint64_t> number = utils::ParseUint(field); !number) return common::Fail(number.error());
    }
  }
  event.Type = static_cast<EventType>(typeNumber & 0xff);
  return demangleInto(path, event.Path);
}

common::Status parseEvents(std::string_view buffer, std::vector<Event>& events) {
  size_t count = 0;
  // Keeps the events parsed, and drops the elements left over from before.
  const auto finish = [&](common::Status status) {
    events.resize(count);
    return status;
  };
  while (!buffer.empty()) {
    const size_t end = buffer.find('\n');
    const std::string_view record = buffer.substr(0, end);
    buffer.remove_prefix(end == std::string_view::npos ? buffer.size() : end + 1);

    std::string_view fields[3];
    std::string_view rest = record;
    for (std::string_view& field : fields) {
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) {
        return finish(common::Fail(common::Error::Of(
            UnparsableRecord{fmt::format("unexpected end: {}", common::Quote(rest)), leadingId(record)})));
      }
      field = rest.substr(0, colon);
      rest.remove_prefix(colon + 1);
    }
    if (count == events.size()) events.emplace_back();
    if (common::Status formed = formEvent(fields[0], fields[1], fields[2], rest, events[count]); !formed) {
      return finish(common::Fail(common::Error::Of(
          UnparsableRecord{fmt::format("parsing {} failed: {}", common::Quote(record), formed.error()),
                           leadingId(record)},
          formed.error())));
    }
    ++count;
  }
  return finish({});
}

ControlFiles::ControlFiles(std::string_view dir)
    : events(common::JoinPath(dir, kEventsFile)),
      flush(common::JoinPath(dir, kFlushFile)),
      enable(common::JoinPath(dir, kEnableFile)),
      maxEvents(common::JoinPath(dir, kMaxEventsFile)),
      minEventUid(common::JoinPath(dir, kMinEventUidFile)) {}

const ControlFiles& DefaultControlFiles() {
  static const ControlFiles files;
  return files;
}

common::Status writeUInt64(const std::string& path, uint64_t value) {
  common::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0));
  if (!file) return common::Fail(common::PathError("open", path, errno));
  const std::string digits = std::to_string(value);
  ssize_t written;
  do {
    written = ::write(file.Get(), digits.data(), digits.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return common::Fail(common::PathError("write", path, errno));
  if (static_cast<size_t>(written) != digits.size()) return common::Fail(common::PathError("write", path, EIO));
  if (common::Status closed = file.Close(); !closed) return common::Fail(common::PathError("close", path, closed.error().Errno()));
  return {};
}

common::Status Flush(uint64_t id, const ControlFiles& files) { return writeUInt64(files.flush, id); }

common::Status EnableSet(bool on, const ControlFiles& files) { return writeUInt64(files.enable, on ? 1 : 0); }

common::Status MaxEventsSet(uint64_t count, const ControlFiles& files) { return writeUInt64(files.maxEvents, count); }

common::Status MinEventUidSet(uint64_t uid, const ControlFiles& files) { return writeUInt64(files.minEventUid, uid); }

}  // namespace filechange
