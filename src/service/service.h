// Starting, stopping and restarting system services, through systemd's control
// tool when it is present and through the classic "service" command otherwise.
#pragma once

#include <string>
#include <string_view>

#include "common/command.h"
#include "common/error.h"

namespace service {

inline constexpr std::string_view SystemctlPath = "/bin/systemctl";

// Where systemd's tool is looked for and how commands are run; tests replace both.
// Commands run with their output going where the daemon's goes.
struct Tools {
  std::string systemctl = std::string(SystemctlPath);
  common::CommandFactory run = common::RunCommand;
};

// True when the status of the systemctl path can be taken.
bool Systemd(const Tools& tools = {});

// "systemctl <verb> <name>" with systemd, else "service <name> <verb>" (looked
// up in PATH), with verb "start", "stop" or "restart". The error is that of
// starting the command or its exit status.
common::Status Start(std::string_view name, const Tools& tools = {});
common::Status Stop(std::string_view name, const Tools& tools = {});
common::Status Restart(std::string_view name, const Tools& tools = {});

}  // namespace service
