// The daemon's command line and version.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "realtimeav/version.h"

namespace realtimeav {

// "-h" or "-help" was given: the usage has been written.
inline constexpr common::Sentinel ErrHelp{"flag: help requested"};

// Where the parser writes its messages and the usage (standard error by default).
using DiagnosticSink = std::function<void(std::string_view)>;
void WriteStderr(std::string_view text);

struct ArgConfig {
  std::string name;  // last path element of the program path
  std::string pidFile;
  std::string trace;  // empty: normal logging
  bool printVersion = false;
  bool installFChange = false;
  bool cleanup = false;

  // Options take one or two dashes; a text option its value as the next
  // argument or after "="; a switch is on alone, or takes "=true"/"=false".
  // Parsing stops at the first argument that is not an option, or after "--";
  // the rest is ignored. Names match exactly. On an unknown option, a missing
  // or bad value, or "-h"/"-help", the message (none for help) and the usage
  // go to diagnostics and the error is returned (ErrHelp for help).
  common::Status Parse(std::string_view programPath, const std::vector<std::string>& args,
                       const DiagnosticSink& diagnostics = WriteStderr);
};

}  // namespace realtimeav
