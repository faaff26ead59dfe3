/*
 * Collects host facts. The OS release table comes from the os-release lines or, only when that
 * file cannot be opened, from one regex match on the system-release file. The kernel release is
 * the trimmed content of a file, and the tick rate is parsed from the output of getconf. OsRelease
 * caches the table once per process; OsName and OsVersion only look keys up and lower-case them.
 */
#include "utils/os.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "common/file.h"
#include "utils/lines.h"
#include "utils/numbers.h"
#include "utils/trim.h"

namespace utils {
namespace {

constexpr uint64_t DefaultClkTck = 100;

// The first word of the text and the digits after the last "release" on the
// same line ("." does not cross a line end).
const RE2& SystemReleasePattern() {
  static const RE2 pattern(R"(^\s*(\S+).*release\s*(\d+))");
  return pattern;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

std::string Lookup(const OsReleaseTable& table, std::string_view key) {
  const auto found = table.find(key);
  return found == table.end() ? std::string() : found->second;
}

void ParseOsReleaseLines(const common::Fd& fd, std::string_view path, OsReleaseTable& table) {
  // A read error only ends the table early: what was read still counts.
  (void)ScanLines(fd, path, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    std::string_view value = line.substr(equals + 1);
    const size_t first = value.find_first_not_of('"');
    // For "\"ubuntu\"" the first kept byte is 1 and the last is 6, giving "ubuntu"; a value of
    // only quotes or nothing becomes empty. Inner quotes stay.
    value = first == std::string_view::npos ? std::string_view() : value.substr(first, value.find_last_not_of('"') - first + 1);
    table.insert_or_assign(std::string(line.substr(0, equals)), std::string(value));
  });
}

void ParseSystemRelease(std::string_view path, OsReleaseTable& table) {
  common::Result<std::string> text = common::ReadFile(path);
  if (!text) return;
  std::string name, major;
  // RE2's ^ anchors only at the start of the text here, so only the first line can match.
  if (!RE2::PartialMatch(*text, SystemReleasePattern(), &name, &major)) return;
  table["ID"] = AsciiLower(name);
  table["VERSION_ID"] = std::move(major);
}

}  // namespace

OsReleaseTable readOsRelease(std::string_view osReleasePath, std::string_view systemReleasePath) {
  OsReleaseTable table;
  // The fallback depends on opening alone: an os-release file that opens but yields no keys still
  // gives an empty table.
  if (common::Result<common::Fd> fd = common::OpenFile(osReleasePath)) {
    ParseOsReleaseLines(*fd, osReleasePath, table);
  } else {
    ParseSystemRelease(systemReleasePath, table);
  }
  return table;
}

const OsReleaseTable& OsRelease() {
  // Built once, on first call, even under concurrent first use.
  static const OsReleaseTable table = readOsRelease();
  return table;
}

std::string OsName(const OsReleaseTable& table) { return AsciiLower(Lookup(table, "ID")); }

std::string OsVersion(const OsReleaseTable& table) { return AsciiLower(Lookup(table, "VERSION_ID")); }

common::Result<std::string> KernelRelease(std::string_view path) {
  common::Result<std::string> text = common::ReadFile(path);
  if (!text) return common::Fail(text.error());
  return std::string(TrimSpace(*text));
}

uint64_t ClkTck(const common::CommandFactory& run) {
  common::Command command{std::string(GetconfPath), {"CLK_TCK"}};
  command.collectStdout = true;
  common::Result<common::CommandOutput> output = run(command);
  // A failed command gives empty text, which ParseUint rejects, so the default applies.
  const std::string_view printed = output ? TrimSpace(output->stdoutText) : std::string_view();
  common::Result<uint64_t> ticks = ParseUint(printed);
  return ticks ? *ticks : DefaultClkTck;
}

}  // namespace utils
