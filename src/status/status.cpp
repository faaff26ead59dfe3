/*
 * Keeps what the service manager and the operator are told: the start's line, readiness, reload
 * and stop, the agent configuration's read failure and the hand-off probes' findings, all under
 * one mutex. Once Follow has given a source, the status line is built from the scanner activity it
 * samples. BoardTask calls Refresh each second, which sends the line only when it differs from the
 * last one sent and collects log lines under the lock. Those log lines are written only after the
 * lock is released. StatusReply turns a Snapshot taken by Now into the control command's JSON
 * reply.
 */
#include "status/status.h"

#include <dirent.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/capture.h"
#include "logging/logging.h"
#include "quarvel/job.h"
#include "watcher/watcher.h"

namespace status {
namespace {

using Phase = scanner::ScannerActivity::Phase;

// One message of the service manager's notify protocol: "KEY=value" fields,
// one a line. sd_notify does nothing without NOTIFY_SOCKET; a service manager
// that cannot be reached has nothing to learn from an error either.
void Send(const std::string& fields) { (void)sd_notify(0, fields.c_str()); }

// A line end in the status would start a field of its own.
std::string OneLine(std::string text) {
  for (char& c : text) {
    // Bytes below 0x20 become spaces, tab and newline among them, because notify fields are
    // separated by newlines.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

// 12345 as "12,345".
std::string Grouped(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit with a multiple of three digits after it: 12345 has five
    // digits, so the comma goes before index 2, giving "12,345". 1000 gives "1,000" and 999 gives
    // "999".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Count(uint64_t n, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular, so zero reads "0 queue overflows".
  return fmt::format("{} {}", Grouped(n), n == 1 ? one : many);
}

struct WatchedKind {
  std::string_view one, many;
};

// What a back-end's watches are; the direct facility has none of its own.
std::optional<WatchedKind> KindOf(watcher::API api) {
  // Inotify and FCAPI count directories and Fanotify counts mounts. Every other back-end gets no
  // kind, and callers then leave the watched part out.
  switch (api) {
    case watcher::API::Inotify:
    case watcher::API::FCAPI:
      return WatchedKind{"directory", "directories"};
    case watcher::API::Fanotify:
      return WatchedKind{"mount", "mounts"};
    default:
      return std::nullopt;
  }
}

// Dereferences kind, so every caller first checks that KindOf gave one.
std::string Watched(const std::optional<WatchedKind>& kind, uint64_t count) {
  return fmt::format("{} watched", Count(count, kind->one, kind->many));
}

// "walking: 12,000 directories watched", "marking mounts: 3 mounts watched".
std::string StartLine(const scanner::ScannerActivity& activity) {
  const std::optional<WatchedKind> kind = KindOf(activity.api);
  // A back-end without watches of its own has nothing to count while it starts, so only its name
  // is shown.
  if (!kind) return fmt::format("starting {}", watcher::APIName(activity.api));
  const std::string_view doing = activity.api == watcher::API::Fanotify ? "marking mounts" : "walking";
  return fmt::format("{}: {}", doing, Watched(kind, activity.watched));
}

// In the log lines' own form, local time.
std::string LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[32];
  // The format always gives 19 characters for a four-digit year, well inside the 32-byte buffer.
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return buffer;
}

std::string TotalsText(const scanner::ScannerTotals& totals) {
  // Without a last job the end reads "no job yet" instead of a time.
  return fmt::format("since start: {} submitted in {}, {}; {}", Count(totals.FilesSubmitted, "file", "files"),
                     Count(totals.JobsWritten, "job", "jobs"),
                     Count(totals.QueueOverflows, "queue overflow", "queue overflows"),
                     totals.LastJob ? "last job at " + LocalTime(*totals.LastJob) : std::string("no job yet"));
}

// "inotify: 12,345 directories watched; since start: 1,234 files submitted
// in 56 jobs, 0 queue overflows; last job at 2024/05/01 12:00:03", with
// ", catching up after a queue overflow" after what it watches while a
// catch-up walk is under way.
std::string RunningLine(const scanner::ScannerActivity& activity) {
  std::string line(watcher::APIName(activity.api));
  if (const std::optional<WatchedKind> kind = KindOf(activity.api)) line += ": " + Watched(kind, activity.watched);
  if (activity.catchingUp) line += ", catching up after a queue overflow";
  return line + "; " + TotalsText(activity.totals);
}

// The end of a start that walked or marked; nothing for one that did neither.
std::optional<std::string> StartDoneLine(const scanner::ScannerActivity& activity) {
  const std::optional<WatchedKind> kind = KindOf(activity.api);
  if (!kind) return std::nullopt;
  const std::string_view done = activity.api == watcher::API::Fanotify ? "mount marking done" : "first walk done";
  // Uses watchedAtStart, the count when the start ended, not the current one. The time has one
  // decimal, so 12.34 s reads "12.3 s".
  return fmt::format("{}: {} in {:.1f} s", done, Watched(kind, activity.watchedAtStart),
                     std::chrono::duration<double>(activity.lastStartTook).count());
}

std::string ExtendingStart(const std::string& line) {
  // Each such message renews the service manager's time-out by kStartExtension, sent as 600000000
  // microseconds.
  return fmt::format("STATUS={}\nEXTEND_TIMEOUT_USEC={}", line,
                     std::chrono::duration_cast<std::chrono::microseconds>(kStartExtension).count());
}

}  // namespace

// The line is stored even while stopping, though line() shows "stopping" from then on. Setting
// sent_ keeps the next Refresh from sending the same text again.
void Board::Starting(std::string line) {
  std::lock_guard lock(mu_);
  startLine_ = OneLine(std::move(line));
  if (stopping_) return;
  // Sent even when unchanged: each attempt of the start is a sign of life.
  Send(ready_ ? "STATUS=" + startLine_ : ExtendingStart(startLine_));
  sent_ = startLine_;
}

void Board::ReadyWhileWaiting(std::string line) {
  std::lock_guard lock(mu_);
  startLine_ = OneLine(std::move(line));
  if (stopping_) return;
  // Only the first call carries READY=1. Because ready_ is then set, a later first Applied takes
  // no readiness branch and the line changes only through Refresh.
  Send((ready_ ? "STATUS=" : "READY=1\nSTATUS=") + startLine_);
  ready_ = true;
  sent_ = startLine_;
}

void Board::Follow(std::function<scanner::ScannerActivity()> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
  startLine_ = "starting";
}

void Board::Applied() {
  std::lock_guard lock(mu_);
  // applied_ counts every call, even during a stop, so a reload's target compares against all
  // applications. Example: applied_ is 3 and ReloadEnded(5) waits; the calls bringing it to 4 and
  // then 5 send READY at 5.
  ++applied_;
  if (stopping_) return;
  if (!ready_) {
    ready_ = true;
    sendReady();
  } else if (reloading_ && reloadTarget_ && applied_ >= *reloadTarget_) {
    sendReady();
  }
}

void Board::ReloadBegun() {
  std::lock_guard lock(mu_);
  // A reload during the start is part of it: the start's readiness covers it.
  if (!ready_ || stopping_) return;
  // Clearing the target makes a reload begun again before the last one ended wait for its own
  // ReloadEnded. A second RELOADING=1 is not sent.
  reloadTarget_.reset();
  if (reloading_) return;
  reloading_ = true;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(common::Clock::now().time_since_epoch());
  // The notify protocol pairs RELOADING=1 with MONOTONIC_USEC; the value here is common::Clock's
  // time since its epoch, in microseconds.
  Send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", now.count()));
}

void Board::ReloadEnded(uint64_t taken) {
  std::lock_guard lock(mu_);
  // A reload begun during the start set no reloading_, so its end is ignored here.
  if (!reloading_ || stopping_) return;
  reloadTarget_ = taken;
  // When enough configurations were already applied, readiness is sent now; otherwise Applied
  // sends it on reaching the target.
  if (applied_ >= taken) sendReady();
}

void Board::Stopping() {
  std::lock_guard lock(mu_);
  // Sent once. After this every notifier returns early and line() gives "stopping".
  if (stopping_) return;
  stopping_ = true;
  Send("STOPPING=1\nSTATUS=stopping");
  sent_ = "stopping";
}

void Board::AgentConfigInForce(const std::optional<common::Error>& readFailure) {
  std::optional<std::string> failure;
  if (readFailure) failure = OneLine(readFailure->Message());
  {
    std::lock_guard lock(mu_);
    // Logs only on a change. Both values start empty, so a first read that succeeds logs nothing,
    // and a failure repeated with the same text is logged once.
    if (failure == agentConfigFailure_) return;
    agentConfigFailure_ = failure;
  }
  if (failure) {
    logging::Errorf("scanning off: the agent configuration could not be read: {}", *failure);
  } else {
    logging::Info("the agent configuration was read");
  }
}

void Board::ProbeHandoff(HandoffProbes probes) {
  std::lock_guard lock(mu_);
  // Replaces both probes; an empty function skips its check in probe.
  probes_ = std::move(probes);
}

// Called under mu_ from Refresh. Only changes of state produce log lines: the first failure at
// Error, the recovery at Info.
std::vector<Board::LogLine> Board::probe(const std::optional<scanner::ScannerActivity>& activity) {
  std::vector<LogLine> logs;
  // With scanning off nothing is handed off: nothing is wrong with it.
  const bool scanning = activity && activity->phase != Phase::Stopped;
  if (probes_.scanner) {
    // While not scanning, the probe is not run and counts as answering, so a recorded failure is
    // cleared without an "again" line.
    const common::Status answered = scanning ? probes_.scanner() : common::Status{};
    if (!answered && !scannerUnreachableSince_) {
      scannerUnreachableSince_ = std::chrono::system_clock::now();
      logs.push_back({true, fmt::format("resident scanner unreachable since {}: {}",
                                        LocalTime(*scannerUnreachableSince_), answered.error())});
    } else if (answered && scannerUnreachableSince_) {
      scannerUnreachableSince_.reset();
      if (scanning) logs.push_back({false, "the resident scanner answers again"});
    }
  }
  if (probes_.jobDirectory) {
    const common::Status present = scanning ? probes_.jobDirectory() : common::Status{};
    if (!present && !jobDirectoryMissing_) {
      // Kept as one line because it also leads the status line.
      jobDirectoryMissing_ = OneLine(present.error().Message());
      logs.push_back({true, *jobDirectoryMissing_});
    } else if (present && jobDirectoryMissing_) {
      jobDirectoryMissing_.reset();
      if (scanning) logs.push_back({false, "the job directory is there again"});
    }
  }
  return logs;
}

void Board::sendReady() {
  reloading_ = false;
  reloadTarget_.reset();
  // Reload state is cleared before the line is built, and sent_ keeps Refresh from repeating the
  // line.
  sent_ = line(sample());
  Send("READY=1\nSTATUS=" + sent_);
}

std::optional<scanner::ScannerActivity> Board::sample() const {
  // Before Follow there is no source, so line() falls back to startLine_.
  if (!source_) return std::nullopt;
  return source_();
}

// Order of precedence: stopping, then no source, then the phase. Troubles lead only a Starting or
// Running line. With the scanner stopped and nothing applied yet, the start's own line stays, for
// example "starting" as set by Follow.
std::string Board::line(const std::optional<scanner::ScannerActivity>& activity) const {
  if (stopping_) return "stopping";
  if (!activity) return startLine_;
  // What keeps protection from working leads the line.
  std::string troubles;
  if (scannerUnreachableSince_) {
    troubles += fmt::format("resident scanner unreachable since {}; ", LocalTime(*scannerUnreachableSince_));
  }
  if (jobDirectoryMissing_) troubles += *jobDirectoryMissing_ + "; ";
  switch (activity->phase) {
    case Phase::Starting:
      return troubles + StartLine(*activity);
    case Phase::Running:
      return troubles + RunningLine(*activity);
    case Phase::Stopped:
      break;
  }
  if (applied_ == 0) return startLine_;
  if (agentConfigFailure_) {
    return fmt::format("scanning off: the agent configuration could not be read: {}; {}", *agentConfigFailure_,
                       TotalsText(activity->totals));
  }
  return "scanning off; " + TotalsText(activity->totals);
}

Snapshot Board::Now() const {
  std::lock_guard lock(mu_);
  Snapshot now;
  now.activity = sample();
  now.line = line(now.activity);
  now.scannerUnreachableSince = scannerUnreachableSince_;
  now.jobDirectoryMissing = jobDirectoryMissing_;
  now.agentConfigFailure = agentConfigFailure_;
  // False during a reload or while a hand-off probe fails, even with the back-end running.
  now.protecting = ready_ && !stopping_ && !reloading_ && now.activity && now.activity->phase == Phase::Running &&
                   !scannerUnreachableSince_ && !jobDirectoryMissing_;
  return now;
}

namespace {

// The notify jobs not yet taken by the resident scanner; none when the
// directory cannot be read.
std::optional<uint64_t> JobsWaiting(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::nullopt;
  uint64_t jobs = 0;
  while (const dirent* entry = ::readdir(stream)) {
    // Counts names by their suffix alone, whatever kind of entry they are; "." and ".." are read
    // like any other name.
    if (std::string_view(entry->d_name).ends_with(quarvel::jobSuffix)) ++jobs;
  }
  ::closedir(stream);
  return jobs;
}

std::optional<uint64_t> NumberIn(const char* path) {
  // "e" opens the file close-on-exec in glibc. A missing file or text that does not start with a
  // number gives no value.
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(file, "%llu", &value) == 1;
  std::fclose(file);
  if (!read) return std::nullopt;
  return value;
}

}  // namespace

// Keys about the back-end appear only while scanning, totals whenever there is activity, and
// jobs_waiting only when the directory can be read.
std::string StatusReply(const Snapshot& snapshot, const Sources& sources) {
  nlohmann::json reply;
  reply["protecting"] = snapshot.protecting;
  reply["status"] = snapshot.line;
  const std::optional<scanner::ScannerActivity>& activity = snapshot.activity;
  const bool scanning = activity && activity->phase != Phase::Stopped;
  reply["scanning"] = scanning;
  if (scanning) {
    reply["backend"] = std::string(watcher::APIName(activity->api));
    reply["starting"] = activity->phase == Phase::Starting;
    if (const std::optional<WatchedKind> kind = KindOf(activity->api)) {
      reply["watched"] = activity->watched;
      reply["watched_kind"] = std::string(kind->many);
    }
    if (activity->api == watcher::API::Inotify) {
      // The kernel's per-user inotify watch limit, shown beside the inotify watch count.
      if (std::optional<uint64_t> limit = NumberIn("/proc/sys/fs/inotify/max_user_watches")) reply["watch_limit"] = *limit;
    }
    reply["catching_up"] = activity->catchingUp;
  }
  if (activity) {
    reply["files_submitted"] = activity->totals.FilesSubmitted;
    reply["jobs_written"] = activity->totals.JobsWritten;
    reply["queue_overflows"] = activity->totals.QueueOverflows;
    reply["catch_ups"] = activity->totals.CatchUps;
    reply["directories_not_watched"] = activity->totals.DirectoriesNotWatched;
    if (activity->totals.LastJob) reply["last_job"] = LocalTime(*activity->totals.LastJob);
  }
  if (std::optional<uint64_t> waiting = JobsWaiting(sources.jobDirectory)) reply["jobs_waiting"] = *waiting;
  // False whenever scanning is off, although the scanner was not probed then.
  reply["resident_scanner_answers"] = scanning && !snapshot.scannerUnreachableSince;
  if (snapshot.scannerUnreachableSince) {
    reply["resident_scanner_unreachable_since"] = LocalTime(*snapshot.scannerUnreachableSince);
  }
  if (snapshot.jobDirectoryMissing) reply["job_directory_missing"] = *snapshot.jobDirectoryMissing;
  if (std::optional<logging::LoggedError> last = logging::LastError()) {
    reply["last_error"] = {{"at", LocalTime(last->at)}, {"line", last->line}};
  }
  nlohmann::json& configuration = reply["configuration"];
  configuration["files"] = {{"daemon", sources.daemonConfig},
                            {"agent", sources.agentConfig},
                            {"path_lists", sources.pathLists},
                            {"job_directory", sources.jobDirectory}};
  if (snapshot.agentConfigFailure) configuration["agent_config_failure"] = *snapshot.agentConfigFailure;
  // Paths and log lines are bytes, not always UTF-8.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Board::Report() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // The line is built under the lock and logged after it is released.
    text = line(sample());
  }
  logging::Info("status: ", text);
}

// Steps in order: log a start that has ended, log a running start's progress, run the probes, then
// send the line if it changed.
void Board::Refresh(common::Clock::time_point now) {
  std::vector<LogLine> logs;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    const std::optional<scanner::ScannerActivity> activity = sample();
    // starts only grows, so each start is logged at most once.
    if (activity && activity->starts > startsLogged_) {
      startsLogged_ = activity->starts;
      // A start followed at once by a stop or another start is not told apart.
      if (activity->phase == Phase::Running) {
        if (std::optional<std::string> done = StartDoneLine(*activity)) logs.push_back({false, std::move(*done)});
      }
    }
    if (activity && activity->phase == Phase::Starting) {
      // A new start restarts the schedule, so its first progress line comes kProgressLogPeriod
      // after it began.
      if (activity->startBegan != progressOf_) {
        progressOf_ = activity->startBegan;
        nextProgressLog_ = activity->startBegan + kProgressLogPeriod;
      }
      // Missed periods are skipped, not caught up. With a 10 s period, a refresh 25 s after the
      // start began logs "after 25 s" and schedules the next line for 30 s.
      if (now >= nextProgressLog_) {
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(now - activity->startBegan);
        logs.push_back({false, fmt::format("{} after {} s", StartLine(*activity), took.count())});
        while (nextProgressLog_ <= now) nextProgressLog_ += kProgressLogPeriod;
      }
    }
    for (LogLine& log : probe(activity)) logs.push_back(std::move(log));
    std::string current = line(activity);
    if (current != sent_) {
      // While not ready or reloading, each changed line also renews the time-out.
      Send(!ready_ || reloading_ ? ExtendingStart(current) : "STATUS=" + current);
      sent_ = std::move(current);
    }
  }
  // Written outside the lock so that logging never holds up the board's other callers.
  for (const LogLine& log : logs) {
    if (log.error) {
      logging::Error(log.text);
    } else {
      logging::Info(log.text);
    }
  }
}

// board is captured by reference, so it has to outlive the task. Each received report value logs
// the line once, and every second the ticker refreshes the board.
BoardTask::BoardTask(Board& board, common::Chan<int> reports) {
  task_ = std::jthread([&board, reports, done = done_]() mutable {
    logging::RunTask([&] {
      common::Ticker ticker(std::chrono::seconds(1));
      bool stop = false;
      common::Select select;
      select.Recv(done, [&](std::optional<common::Unit>) { stop = true; })
          .Recv(reports,
                [&](std::optional<int> asked) {
                  if (asked) {
                    board.Report();
                  } else {
                    // A closed reports channel is replaced by Nil; only done ends the loop.
                    reports = common::Chan<int>::Nil();
                  }
                })
          .Tick(ticker, [&] { board.Refresh(common::Clock::now()); });
      while (!stop) select.Wait();
    });
  });
}

BoardTask::~BoardTask() {
  // Closing done_ first ends the loop, so the join that follows returns.
  done_.Close();
  task_.join();
}

}  // namespace status
