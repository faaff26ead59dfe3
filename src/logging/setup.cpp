/*
 * Picks the logger's output once at start. A trace path wins: the file is opened for appending,
 * owned by a StampedOutput, and the level becomes Trace. Otherwise a syslog connection over the
 * given sockets, or standard output when none dials, is wrapped by NewSentryWrapper.
 */
#include "logging/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/fd.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "logging/outputs.h"

namespace logging {
namespace {

inline constexpr int kTraceFileMode = 0600;
inline constexpr int kTraceFileOpenFailedStatus = 2;

[[noreturn]] void TraceFileFailed(const common::Error& error) {
  // Written straight to descriptor 2 rather than through the logger, then _Exit ends the process
  // without running exit handlers.
  const std::string message = fmt::format("failed to create trace file: {}\n", error);
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  std::_Exit(kTraceFileOpenFailedStatus);
}

}  // namespace

void configureLogging(std::string_view name, std::string_view trace,
                      const std::vector<std::string>& syslogSockets) {
  if (!trace.empty()) {
    const std::string path(trace);
    // O_APPEND puts each write at the file's current end, which copy-and-truncate rotation relies
    // on; O_CLOEXEC keeps the descriptor from executed programs.
    common::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kTraceFileMode));
    if (!file) TraceFileFailed(common::PathError("open", path, errno));
    SetOutput(std::make_unique<StampedOutput>(std::move(file)));
    SetLevel(Level::Trace);
    return;
  }

  common::Result<std::unique_ptr<common::SyslogWriter>> syslog = common::SyslogWriter::Dial(
      std::string(name), common::kSyslogFacilityKernel, common::kSyslogSeverityNotice, syslogSockets);
  if (syslog) {
    SetOutput(NewSentryWrapper(std::make_unique<SyslogOutput>(std::move(*syslog))));
  } else {
    SetOutput(NewSentryWrapper(std::make_unique<StampedOutput>(STDOUT_FILENO)));
  }
}

}  // namespace logging
