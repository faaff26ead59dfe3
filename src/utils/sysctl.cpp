/*
 * Reads and writes the single decimal number held by a kernel tunable file. Reading trims blanks
 * and parses with ParseInt, and writing replaces the content with the digits and reports open,
 * write and close errors separately.
 */
#include "utils/sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fd.h"
#include "common/file.h"
#include "utils/numbers.h"
#include "utils/trim.h"

namespace utils {

common::Result<int64_t> ReadSysctl(std::string_view path) {
  common::Result<std::string> content = common::ReadFile(path);
  if (!content) return common::Fail(content.error());
  return ParseInt(TrimSpace(*content));
}

common::Status WriteSysctl(std::string_view path, int64_t value) {
  const std::string file(path);
  const std::string digits = std::to_string(value);
  // O_TRUNC matters for regular files: writing 5 over "100" would otherwise leave "500".
  common::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return common::Fail(common::PathError("open", file, errno));
  if (common::Status written = common::WriteAll(fd.Get(), digits, file); !written) return written;
  // A failing close is reported as a close error on the path, carrying the errno taken from
  // Fd::Close.
  if (auto st = fd.Close(); !st) return common::Fail(common::PathError("close", file, st.error().Errno()));
  return {};
}

}  // namespace utils
