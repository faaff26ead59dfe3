/*
 * Reads the facility's configuration file and collects the values of its include lines in file
 * order, keeping those read before any read failure.
 */
#include "filechange/config.h"

#include "common/file.h"
#include "utils/lines.h"
#include "utils/trim.h"

namespace filechange {

ConfigResult parseConfig(const common::Fd& stream, std::string_view path) {
  ConfigResult result;
  common::Status read = utils::ScanLines(stream, path, [&](std::string_view line) {
    line = utils::TrimSpace(line);
    if (line.starts_with('#')) return;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.substr(0, equals) != "include") return;
    result.includes.emplace_back(line.substr(equals + 1));
  });
  if (!read) result.error = read.error();
  return result;
}

ConfigResult ReadConfig(std::string_view path) {
  common::Result<common::Fd> file = common::OpenFile(path);
  // An open failure gives no includes and that error unchanged.
  if (!file) return {{}, file.error()};
  return parseConfig(*file, path);
}

}  // namespace filechange
