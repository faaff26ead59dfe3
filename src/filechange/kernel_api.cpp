#include "filechange/kernel_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/fd.h"
#include "common/text.h"
#include "utils/numbers.h"

namespace filechange {
namespace {

// The record's Id, when its first field reads as one.
std::optional<uint64_t> leadingId(std::string_view record) {
  const size_t colon = record.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  common::Result<uint64_t> id = utils::ParseUint(record.substr(0, colon));
  if (!id) return std::nullopt;
  return *id;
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

// A number field's digits up to the ":" that ends it, read as they are
// scanned; at moves past the colon. False for anything the full parser must
// judge: no digits, another byte, the end of the bytes, overflow.
bool numberField(const char*& at, const char* end, uint64_t& value) {
  uint64_t result = 0;
  const char* digit = at;
  for (; digit != end; ++digit) {
    const unsigned number = static_cast<unsigned char>(*digit) - unsigned{'0'};
    if (number > 9) break;
    if (__builtin_mul_overflow(result, 10, &result) || __builtin_add_overflow(result, number, &result)) return false;
  }
  if (digit == at || digit == end || *digit != ':') return false;
  value = result;
  at = digit + 1;
  return true;
}

// The first newline or backslash in [at, end), or end: where a path field
// ends or needs unescaping. Sixteen bytes a step with SSE2 (every x86-64
// host has it); the bytes short of a full step, and every byte elsewhere,
// one by one.
const char* lineEndOrEscape(const char* at, const char* end) {
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end - at >= 16; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, newline), _mm_cmpeq_epi8(bytes, backslash)));
    if (found != 0) return at + __builtin_ctz(static_cast<unsigned>(found));
  }
#endif
  while (at != end && *at != '\n' && *at != '\\') ++at;
  return at;
}

// The record at the front of buffer, in one scan, when it is well formed (as
// nearly all are): gives the bytes it took, its line end included. Gives 0
// when the full parser must split the record to name its failure.
size_t quickRecord(std::string_view buffer, Record& event) {
  const char* at = buffer.data();
  const char* const end = at + buffer.size();
  uint64_t type = 0;
  if (!numberField(at, end, event.Id) || !numberField(at, end, type) || !numberField(at, end, event.UID)) return 0;
  event.Type = static_cast<EventType>(type & 0xff);
  const char* stop = lineEndOrEscape(at, end);
  if (stop != end && *stop == '\\') {
    const void* lineEnd = std::memchr(stop, '\n', static_cast<size_t>(end - stop));
    stop = lineEnd != nullptr ? static_cast<const char*>(lineEnd) : end;
    if (!demangleInto(std::string_view(at, static_cast<size_t>(stop - at)), event.Path)) return 0;
  } else {
    // The limit is checked after the copy: a bound known before it makes the
    // compiler inline the copy as a string instruction that costs more than
    // the rest of the record.
    event.Path.assign(at, stop);
    if (event.Path.size() >= kPathMax) return 0;
  }
  return static_cast<size_t>(stop - buffer.data()) + (stop != end ? 1 : 0);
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

std::string FormatEvent(const Record& event) {
  return fmt::format("{{{} {} {} {}}}", event.Id, EventTypeName(event.Type), event.UID, event.Path);
}

std::string FormatEvents(std::span<const Record> events) {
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
                         Record& event) {
  common::Result<uint64_t> idNumber = utils::ParseUint(id);
  if (!idNumber) return common::Fail(idNumber.error());
  common::Result<uint64_t> typeNumber = utils::ParseUint(type);
  if (!typeNumber) return common::Fail(typeNumber.error());
  common::Result<uint64_t> uidNumber = utils::ParseUint(uid);
  if (!uidNumber) return common::Fail(uidNumber.error());
  event.Id = *idNumber;
  event.Type = static_cast<EventType>(*typeNumber & 0xff);
  event.UID = *uidNumber;
  return demangleInto(path, event.Path);
}

common::Status parseEvents(std::string_view buffer, std::vector<Record>& events,
                           std::vector<std::string_view>& skipped) {
  skipped.clear();
  size_t count = 0;
  // Keeps the events parsed, and drops the elements left over from before.
  const auto finish = [&](common::Status status) {
    events.resize(count);
    return status;
  };
  while (!buffer.empty()) {
    if (count == events.size()) events.emplace_back();
    Record& event = events[count];
    if (const size_t taken = quickRecord(buffer, event); taken != 0) {
      buffer.remove_prefix(taken);
      ++count;
      continue;
    }

    // A record the scan did not take: split as it comes, so that a failure
    // names the part that failed.
    const size_t end = buffer.find('\n');
    const std::string_view record = buffer.substr(0, end);
    buffer.remove_prefix(end == std::string_view::npos ? buffer.size() : end + 1);
    const std::optional<uint64_t> id = leadingId(record);
    if (!id) {
      skipped.push_back(record);
      continue;
    }
    std::string_view fields[3];
    std::string_view rest = record;
    for (std::string_view& field : fields) {
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) {
        return finish(common::Fail(common::Error::Of(
            UnparsableRecord{fmt::format("unexpected end: {}", common::Quote(rest)), *id})));
      }
      field = rest.substr(0, colon);
      rest.remove_prefix(colon + 1);
    }
    if (common::Status formed = formEvent(fields[0], fields[1], fields[2], rest, event); !formed) {
      return finish(common::Fail(common::Error::Of(
          UnparsableRecord{fmt::format("parsing {} failed: {}", common::Quote(record), formed.error()), *id},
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
