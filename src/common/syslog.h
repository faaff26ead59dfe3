// A writer of local syslog messages: datagrams (or a stream) on the syslog
// socket in the form "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG". Written by hand
// because syslog(3) cannot send facility 0 (kernel) and never reports that
// nobody listens; both matter here.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace common {

inline constexpr int kSyslogFacilityKernel = 0;
inline constexpr int kSyslogSeverityNotice = 5;

// Where a local syslog daemon listens, tried in order.
inline const std::vector<std::string> kSyslogSockets = {"/dev/log", "/var/run/syslog", "/var/run/log"};

class SyslogWriter {
 public:
  // Connects to the first socket of `sockets` that accepts; fails when none does.
  static Result<std::unique_ptr<SyslogWriter>> Dial(std::string tag, int facility, int severity,
                                                    const std::vector<std::string>& sockets = kSyslogSockets);

  // Sends one message (trailing line ends are dropped). On failure it
  // reconnects once and retries, as the syslog daemon may have restarted.
  // Safe to call from several tasks at once.
  Status Write(std::string_view message);

 private:
  SyslogWriter(std::string tag, int priority, std::vector<std::string> sockets);
  // Both run with mutex_ held (Dial: before the writer is shared).
  Status Connect();
  Status Send(std::string_view line);

  std::mutex mutex_;
  std::string tag_;
  int priority_;
  std::vector<std::string> sockets_;
  Fd socket_;
  bool stream_ = false;
};

}  // namespace common
