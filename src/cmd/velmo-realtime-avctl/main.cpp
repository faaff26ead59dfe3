// velmo-realtime-avctl: the operator's way to ask the running daemon what it
// does (status), why a file would or would not be submitted (explain), and
// to check the configuration files as the daemon reads them (check-config),
// without a running daemon. Root only, as the daemon's socket is.
//
// Exit status: 0 protecting (status) or fine; 1 running but not protecting,
// or an error in a configuration file; 2 a wrong command line; 3 the daemon
// is not running; 4 not root.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "common/error.h"
#include "config/config.h"
#include "control/control.h"
#include "realtimeav/version.h"
#include "scanner/chain.h"
#include "scanner/scanner_config.h"

namespace {

// Exit statuses shared by every command; kNotProtecting also marks errors found by check-config,
// and kUsage also marks a request the daemon rejected as unknown.
constexpr int kFine = 0;
constexpr int kNotProtecting = 1;
constexpr int kUsage = 2;
constexpr int kNotRunning = 3;
constexpr int kNotRoot = 4;

constexpr std::string_view kUsageText =
    "usage: velmo-realtime-avctl status [--json]\n"
    "       velmo-realtime-avctl explain PATH\n"
    "       velmo-realtime-avctl check-config\n"
    "       velmo-realtime-avctl --version\n";

// The daemon's reply, or the exit status of why there is none.
struct Asked {
  // Holds a parsed JSON object only when failure is kFine; on any failure it stays empty and
  // callers return failure at once.
  nlohmann::json reply;
  int failure = kFine;
};

// Sends one request over the control socket and sorts the outcome. If there is no reply, it
// returns kNotRunning, and ENOENT or ECONNREFUSED is worded as "not running". A reply that is not
// a JSON object also returns kNotRunning. An object with an "error" key, such as the daemon's
// {"error":"unknown request"}, returns kUsage.
Asked AskDaemon(std::string_view request) {
  common::Result<std::string> reply = control::Ask(std::string(control::kSocketPath), request);
  if (!reply) {
    const bool absent = common::IsErrno(reply.error(), ENOENT) || common::IsErrno(reply.error(), ECONNREFUSED);
    fmt::print(stderr, "velmo-realtime-avctl: {}: {}\n", absent ? "the daemon is not running" : "no answer",
               reply.error());
    return {{}, kNotRunning};
  }
  // With exceptions off, malformed text yields a discarded value instead of throwing, so the
  // is_discarded check below catches it.
  nlohmann::json parsed = nlohmann::json::parse(*reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    fmt::print(stderr, "velmo-realtime-avctl: the daemon answered: {}\n", *reply);
    return {{}, kNotRunning};
  }
  if (parsed.contains("error")) {
    fmt::print(stderr, "velmo-realtime-avctl: the daemon answered: {}\n", parsed["error"].get<std::string>());
    return {{}, kUsage};
  }
  return {std::move(parsed), kFine};
}

// Prints strings without their JSON quotes and anything else as compact JSON: the string
// "fanotify" prints as fanotify, and the number 12 prints as 12.
std::string Text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

int Status(bool json) {
  const Asked asked = AskDaemon("status");
  if (asked.failure != kFine) return asked.failure;
  const nlohmann::json& reply = asked.reply;
  // A reply without "protecting" counts as not protecting, so both output forms then exit with 1.
  const bool protecting = reply.value("protecting", false);
  if (json) {
    // Replacing invalid UTF-8 keeps dump from throwing on odd bytes in paths or messages.
    fmt::print("{}\n", reply.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    return protecting ? kFine : kNotProtecting;
  }
  fmt::print("state: {}\n", protecting ? "protecting" : "running, not protecting");
  fmt::print("status: {}\n", Text(reply.value("status", "")));
  // The back-end and resident-scanner lines appear only while the reply says scanning is true.
  if (reply.value("scanning", false)) {
    std::string watched = Text(reply.value("backend", ""));
    if (reply.contains("watched")) {
      watched += fmt::format(", {} {} watched", Text(reply["watched"]), Text(reply.value("watched_kind", "")));
    }
    if (reply.contains("watch_limit")) watched += fmt::format(" (watch limit {})", Text(reply["watch_limit"]));
    fmt::print("back-end: {}\n", watched);
    fmt::print("resident scanner: {}\n",
               reply.value("resident_scanner_answers", false)
                   ? "answers"
                   : "unreachable since " + Text(reply.value("resident_scanner_unreachable_since", "?")));
  }
  // Counters missing from the reply print as 0, and the last-job clause is added only when
  // "last_job" is present.
  fmt::print("since start: {} files submitted in {} jobs, {} queue overflows, {} catch-ups, {} directories not "
             "watched for want of watches{}\n",
             Text(reply.value("files_submitted", 0)), Text(reply.value("jobs_written", 0)),
             Text(reply.value("queue_overflows", 0)), Text(reply.value("catch_ups", 0)),
             Text(reply.value("directories_not_watched", 0)),
             reply.contains("last_job") ? "; last job at " + Text(reply["last_job"]) : std::string());
  if (reply.contains("jobs_waiting")) fmt::print("jobs waiting: {}\n", Text(reply["jobs_waiting"]));
  if (reply.contains("job_directory_missing")) fmt::print("{}\n", Text(reply["job_directory_missing"]));
  if (reply.contains("last_error")) {
    fmt::print("last error: {} {}\n", Text(reply["last_error"].value("at", "")),
               Text(reply["last_error"].value("line", "")));
  }
  if (reply.contains("configuration")) {
    const nlohmann::json& configuration = reply["configuration"];
    if (configuration.contains("files")) {
      // Each key of the "files" object becomes the label of its line, for example "daemonConfig:
      // /path".
      for (const auto& [what, path] : configuration["files"].items()) fmt::print("{}: {}\n", what, Text(path));
    }
    if (configuration.contains("agent_config_failure")) {
      fmt::print("agent configuration unreadable: {}\n", Text(configuration["agent_config_failure"]));
    }
  }
  return protecting ? kFine : kNotProtecting;
}

int Explain(const std::string& path) {
  const Asked asked = AskDaemon("explain " + path);
  if (asked.failure != kFine) return asked.failure;
  fmt::print("{}: {}: {}\n", path, asked.reply.value("submitted", false) ? "submitted" : "not submitted",
             Text(asked.reply.value("rule", "")));
  return kFine;
}

// Each file as the daemon reads it; every error and unknown key with its
// file and line.
int CheckConfig() {
  // Counts only real errors; unknown keys in the daemon file are printed with "(ignored)" and do
  // not change the exit status.
  int errors = 0;
  auto error = [&](std::string_view file, const auto& what) {
    fmt::print("{}: {}\n", file, what);
    ++errors;
  };
  const std::string daemonPath(config::ConfigPath);
  // A missing daemon file is reported but is not an error, because the defaults apply.
  if (::access(daemonPath.c_str(), F_OK) != 0) {
    fmt::print("{}: not there: the defaults apply\n", daemonPath);
  } else {
    const config::ReadResult daemon = config::ReadConfig(daemonPath);
    for (const std::string& unknown : daemon.unknownKeys) fmt::print("{}: {} (ignored)\n", daemonPath, unknown);
    if (daemon.error) error(daemonPath, *daemon.error);
  }
  const std::string agentPath(agent::DefaultConfigPath);
  if (const agent::ReadResult agent = agent::ReadConfig(agentPath); agent.error) {
    error(agentPath, fmt::format("{} (scanning stays off until it is mended)", *agent.error));
  }
  const std::string lists(scanner::kScannerConfigDir);
  // The watcher configuration is prepared only from lists that were read, so one failure in the
  // lists directory is counted at most once.
  if (common::Result<scanner::ScannerConfig> read = scanner::readScannerConfig(lists); !read) {
    error(lists, fmt::format("{} (the daemon waits until the lists are there)", read.error()));
  } else if (common::Result<std::shared_ptr<const watcher::Config>> compiled = scanner::prepareWatcherConfig(*read);
             !compiled) {
    error(lists, compiled.error());
  }
  if (errors == 0) fmt::print("configuration ok\n");
  // Any error found in any of the three sources gives exit status 1.
  return errors == 0 ? kFine : kNotProtecting;
}

int Main(const std::vector<std::string>& args) {
  // Version and help are handled before the root check, so any user can run them.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-version")) {
    fmt::print("velmo-realtime-avctl version {}\n", realtimeav::buildVersion);
    return kFine;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    fmt::print("{}", kUsageText);
    return kFine;
  }
  // Accepts exactly "status" or "status --json"; explain needs exactly one path, and every other
  // form gets the usage text with status 2.
  const bool status = !args.empty() && args[0] == "status" && (args.size() == 1 || (args.size() == 2 && args[1] == "--json"));
  const bool explain = args.size() == 2 && args[0] == "explain";
  const bool check = args.size() == 1 && args[0] == "check-config";
  if (!status && !explain && !check) {
    fmt::print(stderr, "{}", kUsageText);
    return kUsage;
  }
  // The root check comes after the command line is validated, so a wrong command line gives 2 even
  // for a non-root user.
  if (::geteuid() != 0) {
    fmt::print(stderr, "velmo-realtime-avctl: must be run as root\n");
    return kNotRoot;
  }
  if (status) return Status(args.size() == 2);
  if (explain) return Explain(args[1]);
  return CheckConfig();
}

}  // namespace

// Drops the program name; with argc 0 the vector is empty, which Main answers with the usage text.
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)); }
