/*
 * Reads the scanner's path lists from one directory into a ScannerConfig, and renders such a value
 * as text. readScannerConfig reads the five required files under a size cap and stops at the first
 * error, then reads the optional base64 list, whose absence leaves it empty. Lines splits the base
 * directory and glob lists, TrimmedExpression turns each ignore file into a single expression, and
 * parseMalwareIgnorePaths decodes the optional list line by line. FormatScannerConfig stands apart
 * and only builds a source-like string for the log.
 */
#include "scanner/scanner_config.h"

#include <cerrno>

#include "common/base64.h"
#include "common/file.h"
#include "common/text.h"
#include "utils/paths.h"

namespace scanner {
namespace {

// The non-empty pieces between line ends, unchanged (carriage returns and
// blanks stay part of the line).
std::vector<std::string> Lines(std::string_view content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    // Empty pieces are skipped: "a\n\nb\n" gives "a" and "b", and a final newline adds nothing
    // because start then equals the size.
    if (end > start) lines.emplace_back(content.substr(start, end - start));
    // With no newline left, end is the size, so start passes it by one and the loop ends.
    start = end + 1;
  }
  return lines;
}

std::string TrimmedExpression(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  // An empty file, or one of blanks only, becomes "^$", which matches only the empty string.
  if (first == std::string_view::npos) return "^$";
  const size_t last = text.find_last_not_of(kSpace);
  // last cannot be npos once first was found; " a|b \n" gives "a|b".
  return std::string(text.substr(first, last - first + 1));
}

std::string FormatList(const std::vector<std::string>& list) {
  std::string out = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::Quote(list[i]);
  }
  return out + "}";
}

}  // namespace

common::Result<std::vector<std::string>> parseMalwareIgnorePaths(std::string_view content) {
  std::vector<std::string> paths;
  for (const std::string& line : Lines(content)) {
    common::Result<std::string> path = common::Base64Decode(line);
    // The first line that does not decode fails the whole list, and the error does not say which
    // line.
    if (!path) return common::Fail(path.error());
    paths.push_back(std::move(*path));
  }
  return paths;
}

common::Result<ScannerConfig> readScannerConfig(const std::string& dir) {
  const char* const required[] = {"basedirs-list.txt", "watched/av-internal.txt", "watched/av-admin.txt",
                                  "ignored/av-internal.txt", "ignored/av-admin.txt"};
  // The indexes follow the order of required: 0 is the base directories, 1 and 2 the watched
  // globs, 3 and 4 the ignore expressions.
  std::string content[5];
  for (int i = 0; i < 5; ++i) {
    common::Result<std::string> read = common::ReadRegularFile(common::JoinPath(dir, required[i]), kMaxListBytes);
    if (!read) return common::Fail(read.error());
    content[i] = std::move(*read);
  }
  std::string malwareContent;
  common::Result<std::string> malware =
      common::ReadRegularFile(common::JoinPath(dir, "ignored/av-admin-paths.txt"), kMaxListBytes);
  if (malware) {
    malwareContent = std::move(*malware);
  } else if (!common::IsErrno(malware.error(), ENOENT)) {
    return common::Fail(malware.error());
  }
  // A missing file leaves malwareContent empty, and Lines then yields no lines, so the list is
  // empty.
  common::Result<std::vector<std::string>> ignoredMalware = parseMalwareIgnorePaths(malwareContent);
  if (!ignoredMalware) return common::Fail(ignoredMalware.error());

  ScannerConfig config;
  // A trailing separator is dropped, so "/home/" is stored as "/home".
  for (const std::string& dir : Lines(content[0])) config.basedirs.push_back(utils::DropPathSeparatorAtEndIfAny(dir));
  config.watchedInternal = Lines(content[1]);
  config.watchedAdmin = Lines(content[2]);
  config.ignoredInternal = TrimmedExpression(content[3]);
  config.ignoredAdmin = TrimmedExpression(content[4]);
  config.ignoredMalware = std::move(*ignoredMalware);
  return config;
}

std::string FormatScannerConfig(const ScannerConfig& config) {
  return "scanner.ScannerConfig{basedirs:" + FormatList(config.basedirs) +
         ", watchedInternal:" + FormatList(config.watchedInternal) +
         ", watchedAdmin:" + FormatList(config.watchedAdmin) +
         ", ignoredInternal:" + common::Quote(config.ignoredInternal) +
         ", ignoredAdmin:" + common::Quote(config.ignoredAdmin) +
         ", ignoredMalware:" + FormatList(config.ignoredMalware) + "}";
}

}  // namespace scanner
