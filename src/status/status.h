// What the daemon tells the service manager and the operator about itself:
// readiness (once its start has settled, again after a reload), that it
// reloads or stops, and a one-line answer to "what are you doing now?" kept
// current: the start's progress, then the back-end with what it watches and
// what the scanner has handed on since start. The same line goes to the log
// on request (SIGUSR1), for hosts without a service manager. Without a
// service manager to tell (no NOTIFY_SOCKET) nothing is sent; the rest works.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "scanner/realtime_scanner.h"

namespace status {

// How long the service manager is asked to wait for the next sign of an
// unfinished start (or reload): a status that shows progress, each of which
// renews it. Longer than the longest wait between two reads of the path
// lists (5 min) and than any pause of a walk that still advances.
inline constexpr std::chrono::minutes kStartExtension{10};

// While a start walks or marks, its progress goes to the log this often.
inline constexpr std::chrono::seconds kProgressLogPeriod{10};

// The checks of the hand-off to the resident scanner, made while scanning
// is on: its socket answers, its job directory is there.
struct HandoffProbes {
  std::function<common::Status()> scanner;
  std::function<common::Status()> jobDirectory;
};

// The board at one moment, for the operator's control command.
struct Snapshot {
  std::string line;
  // Ready, scanning with a running back-end, nothing in its way.
  bool protecting = false;
  std::optional<scanner::ScannerActivity> activity;
  std::optional<std::chrono::system_clock::time_point> scannerUnreachableSince;
  std::optional<std::string> jobDirectoryMissing;
  std::optional<std::string> agentConfigFailure;
};

// Where the configuration in force came from, and where jobs go.
struct Sources {
  std::string daemonConfig, agentConfig, pathLists, jobDirectory;
};

// The reply to the control command's "status": the snapshot with the facts
// around it (jobs waiting, the watch limit, the last error), as JSON.
std::string StatusReply(const Snapshot& snapshot, const Sources& sources);

// Safe from any task.
class Board {
 public:
  // A step of the start before the scanner exists, shown as the line.
  void Starting(std::string line);
  // The start waits for inputs that others write (the path lists): the
  // daemon runs as designed, and is ready with the line that says what it
  // waits for, so that no install or boot waits with it.
  void ReadyWhileWaiting(std::string line);
  // From now on the line tells what source reports.
  void Follow(std::function<scanner::ScannerActivity()> source);
  // The scanner manager has acted on a configuration. The first one makes
  // the daemon ready: its scanner runs and has walked, or it is not wanted.
  void Applied();
  // A reload of the agent configuration begins; it ends once the manager has
  // acted on the taken configurations the monitor counts at its end.
  void ReloadBegun();
  void ReloadEnded(uint64_t taken);
  // The daemon begins to stop; the line says so from now on.
  void Stopping();
  // The agent configuration in force: the defaults of a read that failed
  // (scanning off, shown with the cause and logged at Error), or one read.
  void AgentConfigInForce(const std::optional<common::Error>& readFailure);
  // From now on each refresh while scanning checks the hand-off; what fails
  // leads the line and is logged at Error once, until it works again.
  void ProbeHandoff(HandoffProbes probes);

  // Writes the line to the log at Info.
  void Report();
  Snapshot Now() const;
  // One refresh: the line is sent when it changed (with a renewal of the
  // start's time-out while the start or a reload is unfinished), a start
  // under way logs its progress every kProgressLogPeriod, and the end of a
  // start is logged with what it watched and how long it took.
  void Refresh(common::Clock::time_point now);

 private:
  std::optional<scanner::ScannerActivity> sample() const;
  struct LogLine {
    bool error;  // at Error, else at Info
    std::string text;
  };
  // Runs the probes; gives what is to be logged.
  std::vector<LogLine> probe(const std::optional<scanner::ScannerActivity>& activity);
  std::string line(const std::optional<scanner::ScannerActivity>& activity) const;
  // READY=1 with the line; ends a reload.
  void sendReady();

  mutable std::mutex mu_;
  std::string startLine_ = "starting";
  std::function<scanner::ScannerActivity()> source_;
  bool ready_ = false;
  bool reloading_ = false;
  std::optional<uint64_t> reloadTarget_;
  uint64_t applied_ = 0;
  bool stopping_ = false;
  std::string sent_;
  std::optional<std::string> agentConfigFailure_;
  HandoffProbes probes_;
  std::optional<std::chrono::system_clock::time_point> scannerUnreachableSince_;
  std::optional<std::string> jobDirectoryMissing_;  // the probe's text
  uint64_t startsLogged_ = 0;
  common::Clock::time_point progressOf_{};  // the start whose progress is logged
  common::Clock::time_point nextProgressLog_{};
};

// Refreshes a board once a second and writes its report for each value
// received on reports, from a task of its own, until destroyed.
class BoardTask {
 public:
  BoardTask(Board& board, common::Chan<int> reports);
  ~BoardTask();
  BoardTask(const BoardTask&) = delete;
  BoardTask& operator=(const BoardTask&) = delete;

 private:
  common::Chan<common::Unit> done_;
  std::jthread task_;
};

}  // namespace status
