/*
 * Parses mount tables in the mountinfo format into MountInfo records. ParseMountInfo cuts the text
 * into lines, skips empty ones and hands each line to ParseLine. ParseLine splits the line on
 * whitespace with Fields and fills the six leading fields by position. It then gathers optional
 * fields up to the "-" separator and takes the three fields after it. SelfMountInfo reads
 * <procfs>/self/mountinfo and parses it, and MountPoints lists the mount points in order.
 */
#include "proc/mountinfo.h"

#include <cstddef>

#include "common/file.h"
#include "common/text.h"
#include "proc/procfs.h"
#include "utils/numbers.h"

namespace proc {
namespace {

// Six fixed fields, the separator and three after it give the minimum of 10.
constexpr size_t kMinFields = 10;
constexpr std::string_view kSeparator = "-";
// Fields beyond these three are accepted and ignored.
constexpr size_t kFieldsAfterSeparator = 3;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of whitespace, so leading, trailing or doubled blanks give no empty field: " a
// b\t" gives {"a","b"}. The views point into line, so line must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Empty parts are kept: "rw,,x" gives {"rw","","x"}, and "" gives {""}.
std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

common::Result<MountInfo> ParseLine(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < kMinFields) {
    return common::Fail(
        common::Errorf("wrong number of fields in (expected at least {}, got {}): {}", kMinFields, fields.size(), line));
  }
  MountInfo info;
  // A bad number fails with the parser's own error, which does not quote the line.
  common::Result<int64_t> id = utils::ParseInt(fields[0]);
  if (!id) return common::Fail(id.error());
  common::Result<int64_t> parentId = utils::ParseInt(fields[1]);
  if (!parentId) return common::Fail(parentId.error());
  info.ID = *id;
  info.ParentID = *parentId;
  info.MajorMinor = fields[2];
  info.Root = fields[3];
  info.MountPoint = fields[4];
  info.MountOptions = SplitComma(fields[5]);

  // Optional fields start at index 6, and the loop stops at the first field that is exactly "-".
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != kSeparator) {
    info.OptionalFields.emplace_back(fields[separator]);
    ++separator;
  }
  // No separator at all counts as -1 fields after it.
  const ptrdiff_t afterSeparator =
      separator < fields.size() ? static_cast<ptrdiff_t>(fields.size() - separator - 1) : -1;
  // A separator followed by only "ext4 /dev/sda1" gives 2 and fails, and a missing separator gives
  // -1 and fails too.
  if (afterSeparator < static_cast<ptrdiff_t>(kFieldsAfterSeparator)) {
    return common::Fail(common::Errorf("expect 3 fields in {}, got {}", line, afterSeparator));
  }
  info.FsType = fields[separator + 1];
  info.Source = fields[separator + 2];
  info.SuperOptions = SplitComma(fields[separator + 3]);
  return info;
}


}  // namespace

common::Result<std::vector<MountInfo>> ParseMountInfo(std::string_view data) {
  std::vector<MountInfo> mounts;
  size_t start = 0;
  while (start < data.size()) {
    // A last line without '\n' still counts, and start then passes data.size(), which ends the
    // loop.
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(start, end - start);
    start = end + 1;
    // A trailing newline or blank line yields no entry and no error.
    if (line.empty()) continue;
    common::Result<MountInfo> info = ParseLine(line);
    if (!info) return common::Fail(info.error());
    mounts.push_back(std::move(*info));
  }
  return mounts;
}

common::Result<std::vector<MountInfo>> SelfMountInfo() { return SelfMountInfo(ProcfsPath()); }

common::Result<std::vector<MountInfo>> SelfMountInfo(std::string_view procfs) {
  common::Result<std::string> data = common::ReadFile(common::JoinPath(procfs, "self/mountinfo"));
  if (!data) return common::Fail(data.error());
  return ParseMountInfo(*data);
}

std::vector<std::string> MountPoints(const std::vector<MountInfo>& mounts) {
  std::vector<std::string> points;
  points.reserve(mounts.size());
  for (const MountInfo& mount : mounts) points.push_back(mount.MountPoint);
  return points;
}

}  // namespace proc
