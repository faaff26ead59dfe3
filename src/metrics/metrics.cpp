/*
 * Renders a Sample as Prometheus text and keeps a file replaced with it. Format feeds the sample's
 * counters, gauges and info values through Text, which appends each metric's HELP and TYPE lines
 * and its value line, all named with kPrefix, to one string. TextfileWriter::Write draws a Sample
 * from the Sources callbacks, passes Format's text to ReplaceFile and remembers which errno values
 * it has logged. Run calls Write once, then on every tick until the stop channel yields.
 */
#include "metrics/metrics.h"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "common/file.h"
#include "logging/logging.h"
#include "watcher/watcher.h"

namespace metrics {
namespace {

using Phase = scanner::ScannerActivity::Phase;

// Read by node-exporter, which runs as a user of its own.
constexpr mode_t kFileMode = 0644;

// A label value with the format's three escapes.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

double Seconds(std::chrono::system_clock::time_point when) {
  // Fractions of a second are kept, for the three decimals that Text::Seconds prints.
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

class Text {
 public:
  // Counter and Gauge write the same value line and differ only in the TYPE word.
  void Counter(std::string_view name, std::string_view help, uint64_t value) {
    head(name, help, "counter");
    fmt::format_to(std::back_inserter(out_), "{}{} {}\n", kPrefix, name, value);
  }
  void Gauge(std::string_view name, std::string_view help, uint64_t value) {
    head(name, help, "gauge");
    fmt::format_to(std::back_inserter(out_), "{}{} {}\n", kPrefix, name, value);
  }
  // Seconds to the millisecond.
  void Seconds(std::string_view name, std::string_view help, double value) {
    head(name, help, "gauge");
    // Three decimals round to the millisecond: 1.23456 prints as 1.235.
    fmt::format_to(std::back_inserter(out_), "{}{} {:.3f}\n", kPrefix, name, value);
  }
  // The info idiom: the value is always 1, the label says what.
  void Info(std::string_view name, std::string_view help, std::string_view label, std::string_view value) {
    head(name, help, "gauge");
    // Doubled braces are literal, so label version and value 1.2 give the prefixed
    // build_info{version="1.2"} 1.
    fmt::format_to(std::back_inserter(out_), "{}{}{{{}=\"{}\"}} 1\n", kPrefix, name, label, LabelValue(value));
  }
  // Moves the text out, so it is called once, after the last metric.
  std::string Take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::string_view help, std::string_view type) {
    fmt::format_to(std::back_inserter(out_), "# HELP {0}{1} {2}\n# TYPE {0}{1} {3}\n", kPrefix, name, help, type);
  }
  std::string out_;
};

}  // namespace

std::string Format(const Sample& sample) {
  const scanner::ScannerActivity& scanner = sample.scanner;
  const scanner::ScannerTotals& totals = scanner.totals;
  // While stopped, the back-end line is left out and the watched and catching-up gauges read 0,
  // whatever the sample holds.
  const bool stopped = scanner.phase == Phase::Stopped;
  // The file change facility's watches are directories, as inotify's.
  const bool mounts = scanner.api == watcher::API::Fanotify;
  // The watched count goes to one gauge by API: directories for inotify and FCAPI, mounts for
  // fanotify; any other API leaves both at 0.
  const bool directories = scanner.api == watcher::API::Inotify || scanner.api == watcher::API::FCAPI;
  Text text;
  text.Counter("files_submitted_total", "Written files handed to the resident scanner in notify jobs.",
               totals.FilesSubmitted);
  text.Counter("jobs_written_total", "Notify jobs written for the resident scanner.", totals.JobsWritten);
  text.Counter("files_filtered_total",
               "Written files dropped before a job: gone, owned by root or by no known user, or not like a script.",
               totals.FilesFiltered);
  text.Counter("queue_overflows_total", "Overflows of the kernel's event queues.", totals.QueueOverflows);
  text.Counter("catch_ups_total", "Walks begun for the changes that a queue overflow lost.", totals.CatchUps);
  text.Counter("directories_not_watched_total",
               "Directories left without an inotify watch and checked at intervals instead, each counted once.",
               totals.DirectoriesNotWatched);
  text.Counter("jobs_deleted_total",
               "Notify jobs the resident scanner left beyond the age limit, deleted by the cleaner "
               "(the cleanup mode's while the daemon was down included).",
               sample.cleanup.JobsDeleted);
  text.Counter("files_not_scanned_total", "Files listed in the deleted notify jobs: handed over, never scanned.",
               sample.cleanup.FilesNotScanned);
  text.Counter("scanner_starts_total", "Successful starts of the realtime scanner.", scanner.starts);
  text.Gauge("scanning", "1 while the realtime scanner runs, its first walk done; 0 while it starts or is stopped.",
             scanner.phase == Phase::Running ? 1 : 0);
  if (!stopped) {
    text.Info("backend_info", "The back-end in use or being started.", "backend", watcher::APIName(scanner.api));
  }
  text.Gauge("directories_watched", "Directories watched now (inotify, the file change facility).",
             !stopped && directories ? scanner.watched : 0);
  text.Gauge("mounts_watched", "Mounts marked now (fanotify).", !stopped && mounts ? scanner.watched : 0);
  text.Gauge("catching_up", "1 while a walk for what a queue overflow lost is under way.",
             !stopped && scanner.catchingUp ? 1 : 0);
  // The start length appears only after a first successful start, and the last job time only once
  // a job was written.
  if (scanner.starts > 0) {
    text.Seconds("last_start_duration_seconds",
                 "How long the realtime scanner's last start took, its first walk or marking included.",
                 std::chrono::duration<double>(scanner.lastStartTook).count());
  }
  if (totals.LastJob) {
    text.Seconds("last_job_time_seconds", "When the last notify job was written, in seconds since the epoch.",
                 Seconds(*totals.LastJob));
  }
  text.Seconds("start_time_seconds", "When the daemon's services started, in seconds since the epoch.",
               Seconds(sample.started));
  text.Info("build_info", "The daemon's version.", "version", sample.version);
  return text.Take();
}

TextfileWriter::TextfileWriter(std::string path, Sources sources)
    : path_(std::move(path)), sources_(std::move(sources)) {}

common::Status TextfileWriter::Write() {
  // Both source callbacks are called afresh on every write, on the writer's task.
  const Sample sample{sources_.version, sources_.started, sources_.scanner(), sources_.cleanup()};
  common::Status written = common::ReplaceFile(path_, Format(sample), kFileMode);
  if (!written) {
    // insert reports true only for an errno not yet in the set: EACCES twice logs once, and a
    // later ENOSPC logs again.
    if (causesLogged_.insert(written.error().Errno()).second) {
      logging::Errorf("failed to write metrics to {}: {}", path_, written.error());
    }
    return written;
  }
  // A non-empty set means earlier writes failed; clearing it logs the recovery once and lets the
  // same causes be logged again later.
  if (!causesLogged_.empty()) {
    causesLogged_.clear();
    logging::Infof("metrics written to {} again", path_);
  }
  return written;
}

void TextfileWriter::Run(const common::Chan<common::Unit>& stop, std::chrono::nanoseconds period) {
  logging::Infof("writing metrics to {} every {:g} s", path_, std::chrono::duration<double>(period).count());
  (void)Write();
  common::Ticker ticker(period);
  bool stopping = false;
  common::Select select;
  // The stop handler sets stopping whatever it receives, a value or none; each tick writes and
  // leaves failures to Write's own logging.
  select.Recv(stop, [&](std::optional<common::Unit>) { stopping = true; }).Tick(ticker, [&] { (void)Write(); });
  while (!stopping) select.Wait();
}

}  // namespace metrics
