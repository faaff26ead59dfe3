#include "packages/version.h"

#include <utility>
#include <vector>

namespace packages {
namespace {

// The standard output of program with arguments, or the error of starting it
// or its non-zero exit; standard error is not collected.
common::Result<std::string> collectOutput(const common::CommandFactory& run, std::string program,
                                          std::vector<std::string> arguments) {
  common::Command command{std::move(program), std::move(arguments)};
  command.collectStdout = true;
  common::Result<common::CommandOutput> output = run(command);
  if (!output) return common::Fail(output.error());
  return std::move(output->stdoutText);
}

common::Result<std::string> getRPMVersion(std::string_view name, const common::CommandFactory& run) {
  return collectOutput(run, "rpm", {"-q", "--queryformat=%{VERSION}-%{RELEASE}", std::string(name)});
}

common::Result<std::string> getDEBVersion(std::string_view name, const common::CommandFactory& run) {
  return collectOutput(run, "dpkg-query", {"--showformat=${Version}", "--show", std::string(name)});
}

}  // namespace

common::Result<std::string> Version(std::string_view name, const common::CommandFactory& run) {
  if (common::Result<std::string> rpm = getRPMVersion(name, run)) return rpm;
  return getDEBVersion(name, run);
}

}  // namespace packages
