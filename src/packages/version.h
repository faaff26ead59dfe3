// Versions of installed packages, asked of the RPM tools first and of the DEB
// tools second.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/error.h"

namespace packages {

// The installed version of package name: "rpm -q" gives version-release; when
// that fails in any way, "dpkg-query --show" is asked and its answer, success
// or failure, is returned as it is. The output is not trimmed: both queries
// print no line end.
common::Result<std::string> Version(std::string_view name, const common::CommandFactory& run = common::RunCommand);

common::Result<std::string> getRPMVersion(std::string_view name, const common::CommandFactory& run);
common::Result<std::string> getDEBVersion(std::string_view name, const common::CommandFactory& run);

// The standard output of program with arguments, or the error of starting it
// or its non-zero exit; standard error is not collected.
common::Result<std::string> collectOutput(const common::CommandFactory& run, std::string program,
                                          std::vector<std::string> arguments);

}  // namespace packages
