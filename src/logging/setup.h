// The choice of where log lines go, made once by a program at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/syslog.h"

namespace logging {

// Without a trace file: lines go to the local syslog (tag `name`, facility
// kernel, severity notice; the syslog stamps them), or to standard output with
// the local date and time in front when no syslog listens; both keep lines as
// breadcrumbs. The level stays as it is.
//
// With a trace file: lines are appended to it (created with mode 0600: it names
// every tenant's files) with the local date and time in front, are not kept as
// breadcrumbs, and the level becomes Trace. Every line is written at the file's
// end as it is then, so the file can be rotated by copying and truncating it in
// place (logrotate's copytruncate) while the daemon runs. When it cannot be
// opened, "failed to create trace file: <error>" goes to standard error and the
// process ends with status 2.
//
// `syslogSockets` are the sockets tried in order.
void configureLogging(std::string_view name, std::string_view trace,
                      const std::vector<std::string>& syslogSockets = common::kSyslogSockets);

}  // namespace logging
