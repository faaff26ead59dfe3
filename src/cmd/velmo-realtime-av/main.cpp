// velmo-realtime-av: the realtime malware-scanning daemon. It stays in the
// foreground: reads the agent configuration, parses its command line, runs a
// one-shot mode or becomes the daemon, tells the service manager when it is
// ready and what it does, and shuts down in a fixed order on SIGINT or
// SIGTERM. SIGHUP reloads the agent configuration, SIGUSR1 logs the status.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.h"
#include "agent/config_monitor.h"
#include "cleaner/cleaner.h"
#include "common/channel.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/signals.h"
#include "config/config.h"
#include "control/control.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "logging/setup.h"
#include "quarvel/job.h"
#include "realtimeav/cleanup.h"
#include "realtimeav/cli.h"
#include "realtimeav/fchange_installer.h"
#include "realtimeav/manager.h"
#include "realtimeav/runner.h"
#include "scanner/realtime_scanner.h"
#include "status/status.h"
#include "utils/dir_changes.h"
#include "utils/flock.h"
#include "utils/login_defs.h"
#include "utils/os.h"
#include "utils/retry.h"
#include "velmo/panel.h"

namespace {

using namespace std::chrono_literals;
using StopChan = common::Chan<common::Chan<common::Unit>>;

// Until the daemon subscribes SIGINT and SIGTERM, either one ends the process
// with its default action, as if it had never been blocked (the signals are
// blocked from the start so that no task can take them later). service()
// takes over the channel once the daemon runs.
class EarlyTermination {
 public:
  explicit EarlyTermination(common::Chan<int> signals) : signals_(std::move(signals)) {
    thread_ = std::jthread([this] {
      std::optional<int> signal;
      common::Select()
          .Recv(signals_, [&](std::optional<int> received) { signal = received; })
          .Recv(serviceStarted_, [](std::optional<common::Unit>) {})
          .Wait();
      if (signal) endWithDefaultAction(*signal);
    });
  }
  ~EarlyTermination() { Release(); }
  EarlyTermination(const EarlyTermination&) = delete;
  EarlyTermination& operator=(const EarlyTermination&) = delete;

  // From now on the signals are the caller's to read.
  void Release() {
    serviceStarted_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  [[noreturn]] static void endWithDefaultAction(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }

  common::Chan<int> signals_;
  common::Chan<common::Unit> serviceStarted_;
  std::jthread thread_;
};

logging::SystemTags HostTags() {
  logging::SystemTags tags;
  tags.osName = utils::OsName();
  tags.osVersion = utils::OsVersion();
  tags.controlPanel = velmo::DetectedPanel();
  if (common::Result<std::string> kernel = utils::KernelRelease()) tags.kernelRelease = std::move(*kernel);
  return tags;
}

// The process id in decimal, no line end; a failure is ignored.
void WritePidFile(const std::string& path) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return;
  const std::string pid = std::to_string(::getpid());
  (void)!::write(fd.Get(), pid.data(), pid.size());
}

// Signals that carry no request this daemon understands are ignored, so
// that a stray kill -USR2 or a real-time signal cannot end it; a write past
// the file size limit then fails with an error that is reported. SIGQUIT and
// the signals of faults and of the CPU limit keep their default: they are
// meant to end a process, with a core.
std::vector<int> UnusedSignals() {
  std::vector<int> signals = {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXFSZ};
  for (int realTime = SIGRTMIN; realTime <= SIGRTMAX; ++realTime) signals.push_back(realTime);
  return signals;
}

// Without its path lists the daemon cannot start watching, yet it runs as
// designed: it tells the service manager it is ready (an install or a boot
// must not wait for the security suite's agent) with a status that says what
// it waits for. The retries' waits (60 s, growing to 300 s) end as soon as
// the lists' directory changes (inotify), so lists written later are read
// within a second.
scanner::ScannerConfig ReadScannerConfigUntilRead(status::Board& board) {
  const std::string dir(scanner::kScannerConfigDir);
  std::optional<utils::DirChanges> changes;
  scanner::ScannerConfig config;
  utils::RetryExecute(
      60s, 300s, 60s,
      [&] {
        common::Result<scanner::ScannerConfig> read = scanner::readScannerConfig(dir);
        if (!read) {
          logging::Errorf("failed to read scanner config: {}", read.error());
          board.ReadyWhileWaiting(fmt::format("waiting for the scanner path lists: {}", read.error()));
          return false;
        }
        config = std::move(*read);
        return true;
      },
      [&](std::chrono::nanoseconds wait) {
        if (wait == std::chrono::nanoseconds::zero()) return;
        if (!changes) {
          common::Result<utils::DirChanges> watched = utils::DirChanges::Watch(dir);
          if (!watched) {
            logging::Errorf("failed to watch {} for the scanner path lists: {}", dir, watched.error());
            return utils::SleepFor(wait);
          }
          changes.emplace(std::move(*watched));
        }
        if (common::Result<bool> waited = changes->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
            !waited) {
          logging::Errorf("failed to watch {} for the scanner path lists: {}", dir, waited.error());
          changes.reset();
          utils::SleepFor(wait);
        }
      });
  return config;
}

// The service manager's default soft limit of open files (1,024) is far
// below what the daemon may need (walks, kernel instances, the resident
// scanner's jobs); the hard limit is the operator's bound, and the soft one
// is raised to it, as such daemons do.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logging::Errorf("failed to read the limit of open files: {}", common::ErrnoText(errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logging::Errorf("failed to raise the limit of open files from {} to {}: {}", before, limit.rlim_max,
                    common::ErrnoText(errno));
    return;
  }
  logging::Infof("raised the limit of open files from {} to {}", before, limit.rlim_max);
}

// The control command's requests: "status", "explain PATH". The scanner is
// there once the path lists have been read.
std::string AnswerControl(std::string_view request, const status::Board& board,
                          const std::atomic<const scanner::RealtimeScanner*>& realtimeScanner) {
  if (request == "status") {
    return status::StatusReply(board.Now(), {.daemonConfig = std::string(config::ConfigPath),
                                             .agentConfig = std::string(agent::DefaultConfigPath),
                                             .pathLists = std::string(scanner::kScannerConfigDir),
                                             .jobDirectory = std::string(quarvel::notifyDir)});
  }
  nlohmann::json reply;
  if (request.starts_with("explain ")) {
    const std::string path(request.substr(8));
    const scanner::RealtimeScanner* scanner = realtimeScanner.load();
    const scanner::Explanation explained =
        scanner != nullptr ? scanner->Explain(path) : scanner::Explanation{false, "the path lists are not read yet"};
    reply = {{"path", path}, {"submitted", explained.submitted}, {"rule", explained.rule}};
  } else {
    reply = {{"error", "unknown request"}};
  }
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sends one stop request and waits for its reply.
void StopTask(const StopChan& stop) {
  common::Chan<common::Unit> reply;
  (void)stop.Send(reply);
  (void)reply.Recv();
}

int Daemon(const realtimeav::ArgConfig& args, const agent::Config& agentConfig, common::Chan<int> signals,
           EarlyTermination& early) {
  logging::configureLogging(args.name, args.trace);

  // From here on the service manager and the operator can see what the daemon does.
  status::Board board;
  common::Chan<int> reportRequests(1);
  common::Result<std::unique_ptr<common::SignalNotifier>> reportSignal =
      common::SignalNotifier::Start({SIGUSR1}, reportRequests);
  if (!reportSignal) logging::Fatalf("failed to watch SIGUSR1: {}", reportSignal.error());
  std::optional<status::BoardTask> boardTask(std::in_place, board, reportRequests);
  // From the start: a daemon that waits (for the cleanup lock, the path lists) is asked why.
  std::atomic<const scanner::RealtimeScanner*> explainer = nullptr;
  common::Result<std::unique_ptr<control::Server>> controlServer = control::Server::Start(
      std::string(control::kSocketPath),
      [&](std::string_view request) { return AnswerControl(request, board, explainer); });
  if (!controlServer) logging::Errorf("failed to open the control socket: {}", controlServer.error());

  utils::Flock cleanupLock = utils::NewFlock(std::string(cleaner::kCleanupLockPath));
  common::Status locked = cleanupLock.TryLock();
  if (!locked) {
    board.Starting("waiting for the cleanup lock");
    locked = cleanupLock.Lock();
  }
  if (!locked) {
    logging::Errorf("failed to acquire cleanup lock: {}", locked.error());
    return 1;
  }

  agent::ConfigMonitor monitor = agent::NewConfigMonitor(agent::DefaultConfigPath, agent::DefaultCheckPeriod,
                                                         common::Chan<agent::Config>(), common::Chan<common::Error>());
  monitor.ObserveAskedChecks({.begun = [&] { board.ReloadBegun(); },
                              .ended = [&](uint64_t taken) { board.ReloadEnded(taken); }});
  monitor.ObserveOffers([&](const std::optional<common::Error>& readFailure) { board.AgentConfigInForce(readFailure); });
  StopChan monitorStop;
  std::jthread monitorTask(
      [&] { logging::RunTask([&] { realtimeav::runAgentConfigMonitor(monitor, monitorStop); }); });

  if (common::Status read = utils::LoginDefsInit(); !read) logging::CaptureError(read.error());

  logging::Info("starting");
  logging::Infof("version {}", realtimeav::buildVersion);
  logging::Infof("running on {}", utils::OsName());
  RaiseOpenFilesLimit();

  const realtimeav::HostFacts host = realtimeav::HostFactsOfThisHost();
  if (!agentConfig.MALWARE_SCANNING.OptimizeRealtimeScan && host.installedByUs()) {
    if (common::Status removed = host.remove(); !removed) {
      logging::Fatalf("failed to uninstall file change API: {}", removed.error());
    }
  }

  WritePidFile(args.pidFile);

  const scanner::ScannerConfig scannerConfig = ReadScannerConfigUntilRead(board);
  logging::Tracef("using scanner config: {}", scanner::FormatScannerConfig(scannerConfig));

  scanner::RealtimeScanner realtimeScanner(std::make_shared<scanner::Prefilter>(scannerConfig.basedirs),
                                           scannerConfig);
  board.Follow([&] { return realtimeScanner.Activity(); });
  board.ProbeHandoff({.scanner = [] { return quarvel::ProbeResidentScanner(); },
                      .jobDirectory = [] { return quarvel::ProbeJobDirectory(); }});
  explainer = &realtimeScanner;
  StopChan runnerStop;
  std::jthread runnerTask([&] {
    logging::RunTask([&] {
      realtimeav::runScanner(realtimeScanner, monitor.Values(), runnerStop, host, [&] { board.Applied(); });
    });
  });

  early.Release();
  logging::Info("service started");
  (void)signals.Recv();
  // Further signals find the channel full or unread and are dropped: they
  // neither end the process nor hurry the shutdown.
  board.Stopping();

  if (controlServer) controlServer->reset();  // it asks the scanner
  StopTask(monitorStop);
  StopTask(runnerStop);
  monitorTask.join();
  runnerTask.join();
  boardTask.reset();  // it reads the scanner, which goes first
  logging::Info("exited");
  (void)::unlink(args.pidFile.c_str());
  (void)cleanupLock.Unlock();
  return 0;
}

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (common::Status ignored = common::IgnoreSignals(UnusedSignals()); !ignored) {
    logging::Fatalf("failed to ignore signals: {}", ignored.error());
  }

  common::Chan<int> signals(1);
  common::Result<std::unique_ptr<common::SignalNotifier>> notifier =
      common::SignalNotifier::Start({SIGINT, SIGTERM}, signals);
  if (!notifier) logging::Fatalf("failed to watch termination signals: {}", notifier.error());
  EarlyTermination early(signals);

  const agent::ReadResult agentConfig = agent::ReadConfig();
  if (agentConfig.error) logging::Errorf("failed to read agent config: {}", *agentConfig.error);

  // Only the error-report endpoint is taken here, before the services runner
  // reads the file; the runner reports what is wrong with it.
  const config::ReadResult daemonConfig = config::ReadConfig();
  logging::Init(std::string(realtimeav::buildVersion), HostTags(), daemonConfig.reporting.ErrorReportDSN);
  if (agentConfig.config.ERROR_REPORTING.Enable) logging::EnableCapture();

  realtimeav::ArgConfig args;
  std::vector<std::string> rest(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (common::Status parsed = args.Parse(argc > 0 ? argv[0] : "velmo-realtime-av", rest); !parsed) {
    logging::Fatalf("failed to parse CLI arguments: {}", parsed.error());
  }

  if (args.printVersion) {
    fmt::print("{} version {}\n", args.name, realtimeav::buildVersion);
    return 0;
  }
  if (args.cleanup) return realtimeav::runCleanupMode();
  if (args.installFChange) return realtimeav::doInstallFChange(args.name, args.trace);
  return Daemon(args, agentConfig.config, signals, early);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the configuration monitor reads SIGHUP from a
  // signal descriptor, and SIGINT, SIGTERM and SIGUSR1 are read from one too.
  if (common::Status blocked = common::BlockSignals({SIGHUP, SIGINT, SIGTERM, SIGUSR1}); !blocked) {
    logging::Fatalf("failed to block signals: {}", blocked.error());
  }
  return logging::RunTask([&] { return Main(argc, argv); });
}
