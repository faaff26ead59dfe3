#include "quarvel/internal.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace quarvel {

common::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string parseErrorText(const char* what) {
  std::string_view text = what;
  if (const size_t end = text.find("] "); text.starts_with('[') && end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  return fmt::format("json: {}", text);
}

}  // namespace quarvel
