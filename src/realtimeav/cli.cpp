/*
 * Parses the daemon's command line from a table of Option entries, each binding a name to a string
 * or bool field of ArgConfig. ParseOptions walks the arguments and writes through those pointers,
 * and Usage prints the same table, so both always agree. ArgConfig::Parse sets the name and the
 * pid-file default before building the table, which is why that default appears in the usage.
 */
#include "realtimeav/cli.h"

#include <unistd.h>

#include <optional>
#include <variant>

#include "common/text.h"

namespace realtimeav {
namespace {

// target says both where a parsed value goes and whether the option is a switch (bool*) or takes
// text (std::string*).
struct Option {
  std::string_view name;
  std::variant<std::string*, bool*> target;
  std::string_view help;
  std::string defaultText;  // shown in the usage when not empty
};

// Go's strconv.ParseBool spellings.
std::optional<bool> ParseSwitch(std::string_view text) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == off) return false;
  }
  return std::nullopt;
}

std::string Usage(std::string_view name, const std::vector<Option>& options) {
  std::string usage = fmt::format("Usage of {}:\n", name);
  for (const Option& option : options) {
    const bool isText = std::holds_alternative<std::string*>(option.target);
    // Only text options get the " string" marker, e.g. "  -trace string", followed by the help on
    // a tab-indented line.
    usage += fmt::format("  -{}{}\n    \t{}", option.name, isText ? " string" : "", option.help);
    if (!option.defaultText.empty()) usage += fmt::format(" (default {})", common::Quote(option.defaultText));
    usage += '\n';
  }
  return usage;
}

// Parses args into options. The error's text is the parser's message.
common::Status ParseOptions(const std::vector<Option>& options, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument that is not an option, including a lone "-", ends parsing successfully
    // and leaves the rest unread.
    if (arg.size() < 2 || arg[0] != '-') return {};
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return {};  // "--"
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // Rejects a third dash or a name starting with "=", such as "---trace" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return common::Fail(common::Errorf("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    // The value is split at the first "=": "-pid-file=/tmp/a=b" gives name "pid-file" and value
    // "/tmp/a=b".
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Option* option = nullptr;
    for (const Option& candidate : options) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) {
      // Help is recognised only as a name missing from the table.
      if (name == "h" || name == "help") return common::Fail(ErrHelp);
      return common::Fail(common::Errorf("flag provided but not defined: -{}", name));
    }
    // A bare switch such as "-cleanup" means true; "-cleanup=false" sets it false, and
    // "-cleanup=no" is an error.
    if (bool* const* on = std::get_if<bool*>(&option->target)) {
      if (!value) {
        **on = true;
        continue;
      }
      std::optional<bool> parsed = ParseSwitch(*value);
      if (!parsed) {
        return common::Fail(
            common::Errorf("invalid boolean value {} for -{}: parse error", common::Quote(*value), name));
      }
      **on = *parsed;
      continue;
    }
    if (!value) {
      // A text option without "=" takes the next argument, even one starting with "-", and skips
      // over it: "-trace -version" sets trace to "-version".
      if (i + 1 == args.size()) return common::Fail(common::Errorf("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *std::get<std::string*>(option->target) = std::string(*value);
  }
  return {};
}

}  // namespace

void WriteStderr(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

common::Status ArgConfig::Parse(std::string_view programPath, const std::vector<std::string>& args,
                                const DiagnosticSink& diagnostics) {
  name = common::BaseName(programPath);
  pidFile = common::JoinPath("/var/run", name + ".pid");
  const std::vector<Option> options = {
      {"pid-file", &pidFile, "Path to PID file", pidFile},
      {"version", &printVersion, "Report scanner version and exit", ""},
      {"trace", &trace, "Path to trace log. Disables normal logging.", ""},
      {"install-fchange", &installFChange, "Install Tarnix file change and exit (valid only for Tarnix OS 7)", ""},
      {"cleanup", &cleanup, "Perform cleanup of old notify jobs and exit", ""},
  };
  common::Status parsed = ParseOptions(options, args);
  if (!parsed) {
    // For help only the usage is written; for any other error its message comes first, on a line
    // of its own.
    std::string message = Is(parsed.error(), ErrHelp) ? "" : parsed.error().Message() + "\n";
    diagnostics(message + Usage(name, options));
  }
  return parsed;
}

}  // namespace realtimeav
