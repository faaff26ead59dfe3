// The destinations of log lines: a descriptor (standard error or output, the
// trace file) with the local date and time in front of each line, and the
// local syslog, which stamps lines itself.
#pragma once

#include <memory>
#include <string_view>

#include "common/fd.h"
#include "common/syslog.h"
#include "logging/logging.h"

namespace logging {

// "<date> <time> <line>\n" with a single write(2) per line, so that lines stay
// whole in a file or terminal shared with other processes.
class StampedOutput : public Output {
 public:
  // Writes to a descriptor it does not own (a standard stream).
  explicit StampedOutput(int fd) : fd_(fd) {}
  // Writes to a descriptor it owns (the trace file).
  explicit StampedOutput(common::Fd file) : owned_(std::move(file)), fd_(owned_.Get()) {}

  void Write(std::string_view line) override;

 private:
  common::Fd owned_;
  int fd_;
};

// One syslog message per line, with no time stamp of ours.
class SyslogOutput : public Output {
 public:
  explicit SyslogOutput(std::unique_ptr<common::SyslogWriter> writer) : writer_(std::move(writer)) {}

  void Write(std::string_view line) override;

 private:
  std::unique_ptr<common::SyslogWriter> writer_;
};

}  // namespace logging
