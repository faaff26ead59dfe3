#include "logging/outputs.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace logging {
namespace {

// Retries only what the kernel did not take (a signal, a full pipe): a file or
// terminal takes a whole line in one write.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void StampedOutput::Write(std::string_view line) {
  std::string stamped = Timestamp();
  stamped.append(line);
  stamped += '\n';
  WriteAll(fd_, stamped);
}

void SyslogOutput::Write(std::string_view line) { (void)writer_->Write(line); }

}  // namespace logging
