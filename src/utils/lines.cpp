/*
 * Reads fd in fixed chunks into a buffer of the unfinished line, hands each complete line to the
 * callback, then hands over any unterminated tail once the file ends.
 */
#include "utils/lines.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace utils {

common::Status ScanLines(const common::Fd& fd, std::string_view path,
                         const std::function<void(std::string_view line)>& onLine) {
  const auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };
  std::string pending;  // bytes of the current line read so far
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::PathError("read", path, errno));
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // start walks past each emitted line; after the loop it marks the first byte not yet handed
    // over, and everything before it is erased.
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end - start > MaxLineLength) return common::Fail(ErrLineTooLong);
      emit(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    // Checked after every read, so a line that has no "\n" yet fails as soon as its unfinished
    // part reaches 65537 bytes, without waiting for its end.
    if (pending.size() > MaxLineLength) return common::Fail(ErrLineTooLong);
  }
  if (!pending.empty()) emit(pending);
  return {};
}

}  // namespace utils
