/*
 * Adds or strips one trailing "/" by looking at the last byte only, so "a//" loses just one
 * separator.
 */
#include "utils/paths.h"

namespace utils {

std::string AddPathSeparatorAtEndIfNone(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string DropPathSeparatorAtEndIfAny(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace utils
