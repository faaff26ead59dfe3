/*
 * Runs start, stop or restart for a named service: through systemctl when its path can be stat'ed,
 * and through the "service" command otherwise. Both kinds of command run through the Tools'
 * command factory.
 */
#include "service/service.h"

#include <sys/stat.h>

namespace service {

bool Systemd(const Tools& tools) {
  struct stat status {};
  // Any successful stat counts, whether or not the file can be executed.
  return ::stat(tools.systemctl.c_str(), &status) == 0;
}

namespace {

common::Status action(std::string_view name, std::string_view verb, const Tools& tools) {
  // The two tools take the service name and the verb in opposite order.
  const common::Command command = Systemd(tools)
                                      ? common::Command{tools.systemctl, {std::string(verb), std::string(name)}}
                                      : common::Command{"service", {std::string(name), std::string(verb)}};
  common::Result<common::CommandOutput> ran = tools.run(command);
  // The command's output is dropped; only a failure to run it, or its exit status, is passed on.
  if (!ran) return common::Fail(ran.error());
  return {};
}

}  // namespace

common::Status Start(std::string_view name, const Tools& tools) { return action(name, "start", tools); }

common::Status Stop(std::string_view name, const Tools& tools) { return action(name, "stop", tools); }

common::Status Restart(std::string_view name, const Tools& tools) { return action(name, "restart", tools); }

}  // namespace service
