/*
 * Reads the panel name file and returns it trimmed; a failed read yields an empty string.
 */
#include "velmo/panel.h"

#include "common/file.h"
#include "utils/trim.h"

namespace velmo {

std::string DetectedPanel(std::string_view path) {
  common::Result<std::string> content = common::ReadFile(path);
  return content ? std::string(utils::TrimSpace(*content)) : std::string();
}

}  // namespace velmo
