// Versions of installed packages, asked of the RPM tools first and of the DEB
// tools second.
#pragma once

#include <string>
#include <string_view>

#include "common/command.h"
#include "common/error.h"

namespace packages {

// The installed version of package name: "rpm -q" gives version-release; when
// that fails in any way, "dpkg-query --show" is asked and its answer, success
// or failure, is returned as it is. The output is not trimmed: both queries
// print no line end.
common::Result<std::string> Version(std::string_view name, const common::CommandFactory& run = common::RunCommand);

}  // namespace packages
