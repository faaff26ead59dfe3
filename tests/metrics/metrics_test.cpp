#include "metrics/metrics.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using scanner::ScannerActivity;
using testing_support::TempDir;

// 2024-05-01 12:00:00 UTC.
const std::chrono::system_clock::time_point kNoon{std::chrono::seconds(1714564800)};

// An inotify scanner running after one start, with a job written.
Sample Running() {
  Sample sample;
  sample.version = "7.2.0-3";
  sample.started = kNoon;
  sample.scanner.phase = ScannerActivity::Phase::Running;
  sample.scanner.api = watcher::API::Inotify;
  sample.scanner.watched = 12345;
  sample.scanner.starts = 1;
  sample.scanner.lastStartTook = 42100ms;
  sample.scanner.totals = {.FilesSubmitted = 1234,
                           .JobsWritten = 56,
                           .QueueOverflows = 2,
                           .FilesFiltered = 789,
                           .CatchUps = 2,
                           .DirectoriesNotWatched = 3,
                           .LastJob = kNoon + 3723s + 250ms};
  sample.cleanup = {.JobsDeleted = 4, .FilesNotScanned = 17};
  return sample;
}

TEST(MetricsText, GoldenTextOfARunningScanner) {
  EXPECT_EQ(Format(Running()),
            "# HELP velmo_realtime_av_files_submitted_total Written files handed to the resident scanner in notify "
            "jobs.\n"
            "# TYPE velmo_realtime_av_files_submitted_total counter\n"
            "velmo_realtime_av_files_submitted_total 1234\n"
            "# HELP velmo_realtime_av_jobs_written_total Notify jobs written for the resident scanner.\n"
            "# TYPE velmo_realtime_av_jobs_written_total counter\n"
            "velmo_realtime_av_jobs_written_total 56\n"
            "# HELP velmo_realtime_av_files_filtered_total Written files dropped before a job: gone, owned by root or "
            "by no known user, or not like a script.\n"
            "# TYPE velmo_realtime_av_files_filtered_total counter\n"
            "velmo_realtime_av_files_filtered_total 789\n"
            "# HELP velmo_realtime_av_queue_overflows_total Overflows of the kernel's event queues.\n"
            "# TYPE velmo_realtime_av_queue_overflows_total counter\n"
            "velmo_realtime_av_queue_overflows_total 2\n"
            "# HELP velmo_realtime_av_catch_ups_total Walks begun for the changes that a queue overflow lost.\n"
            "# TYPE velmo_realtime_av_catch_ups_total counter\n"
            "velmo_realtime_av_catch_ups_total 2\n"
            "# HELP velmo_realtime_av_directories_not_watched_total Directories left without an inotify watch and "
            "checked at intervals instead, each counted once.\n"
            "# TYPE velmo_realtime_av_directories_not_watched_total counter\n"
            "velmo_realtime_av_directories_not_watched_total 3\n"
            "# HELP velmo_realtime_av_jobs_deleted_total Notify jobs the resident scanner left beyond the age limit, "
            "deleted by the cleaner (the cleanup mode's while the daemon was down included).\n"
            "# TYPE velmo_realtime_av_jobs_deleted_total counter\n"
            "velmo_realtime_av_jobs_deleted_total 4\n"
            "# HELP velmo_realtime_av_files_not_scanned_total Files listed in the deleted notify jobs: handed over, "
            "never scanned.\n"
            "# TYPE velmo_realtime_av_files_not_scanned_total counter\n"
            "velmo_realtime_av_files_not_scanned_total 17\n"
            "# HELP velmo_realtime_av_scanner_starts_total Successful starts of the realtime scanner.\n"
            "# TYPE velmo_realtime_av_scanner_starts_total counter\n"
            "velmo_realtime_av_scanner_starts_total 1\n"
            "# HELP velmo_realtime_av_scanning 1 while the realtime scanner runs, its first walk done; 0 while it "
            "starts or is stopped.\n"
            "# TYPE velmo_realtime_av_scanning gauge\n"
            "velmo_realtime_av_scanning 1\n"
            "# HELP velmo_realtime_av_backend_info The back-end in use or being started.\n"
            "# TYPE velmo_realtime_av_backend_info gauge\n"
            "velmo_realtime_av_backend_info{backend=\"inotify\"} 1\n"
            "# HELP velmo_realtime_av_directories_watched Directories watched now (inotify, the file change "
            "facility).\n"
            "# TYPE velmo_realtime_av_directories_watched gauge\n"
            "velmo_realtime_av_directories_watched 12345\n"
            "# HELP velmo_realtime_av_mounts_watched Mounts marked now (fanotify).\n"
            "# TYPE velmo_realtime_av_mounts_watched gauge\n"
            "velmo_realtime_av_mounts_watched 0\n"
            "# HELP velmo_realtime_av_catching_up 1 while a walk for what a queue overflow lost is under way.\n"
            "# TYPE velmo_realtime_av_catching_up gauge\n"
            "velmo_realtime_av_catching_up 0\n"
            "# HELP velmo_realtime_av_last_start_duration_seconds How long the realtime scanner's last start took, "
            "its first walk or marking included.\n"
            "# TYPE velmo_realtime_av_last_start_duration_seconds gauge\n"
            "velmo_realtime_av_last_start_duration_seconds 42.100\n"
            "# HELP velmo_realtime_av_last_job_time_seconds When the last notify job was written, in seconds since "
            "the epoch.\n"
            "# TYPE velmo_realtime_av_last_job_time_seconds gauge\n"
            "velmo_realtime_av_last_job_time_seconds 1714568523.250\n"
            "# HELP velmo_realtime_av_start_time_seconds When the daemon's services started, in seconds since the "
            "epoch.\n"
            "# TYPE velmo_realtime_av_start_time_seconds gauge\n"
            "velmo_realtime_av_start_time_seconds 1714564800.000\n"
            "# HELP velmo_realtime_av_build_info The daemon's version.\n"
            "# TYPE velmo_realtime_av_build_info gauge\n"
            "velmo_realtime_av_build_info{version=\"7.2.0-3\"} 1\n");
}

// The sample lines, "# " lines left out.
std::vector<std::string> Samples(const std::string& text) {
  std::vector<std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# ")) samples.push_back(line);
  }
  return samples;
}

bool Has(const std::vector<std::string>& samples, std::string_view start) {
  return std::any_of(samples.begin(), samples.end(), [&](const std::string& s) { return s.starts_with(start); });
}

TEST(MetricsText, WhatTheStateShows) {
  const struct {
    std::string name;
    void (*change)(Sample&);
    std::vector<std::string> present;
    std::vector<std::string> absent;  // beginnings of sample lines
  } cases[] = {
      {"fanotify marks mounts",
       [](Sample& s) {
         s.scanner.api = watcher::API::Fanotify;
         s.scanner.watched = 3;
       },
       {"velmo_realtime_av_mounts_watched 3", "velmo_realtime_av_directories_watched 0",
        "velmo_realtime_av_backend_info{backend=\"fanotify\"} 1"},
       {}},
      {"the file change facility's watches are directories",
       [](Sample& s) { s.scanner.api = watcher::API::FCAPI; },
       {"velmo_realtime_av_directories_watched 12345", "velmo_realtime_av_backend_info{backend=\"fcapi\"} 1"},
       {}},
      {"starting: the back-end being started, not yet scanning",
       [](Sample& s) {
         s.scanner.phase = ScannerActivity::Phase::Starting;
         s.scanner.watched = 7;
       },
       {"velmo_realtime_av_scanning 0", "velmo_realtime_av_directories_watched 7",
        "velmo_realtime_av_backend_info{backend=\"inotify\"} 1"},
       {}},
      {"catching up", [](Sample& s) { s.scanner.catchingUp = true; }, {"velmo_realtime_av_catching_up 1"}, {}},
      {"stopped: nothing watched, no back-end, the totals kept",
       [](Sample& s) {
         s.scanner.phase = ScannerActivity::Phase::Stopped;
         s.scanner.catchingUp = true;
       },
       {"velmo_realtime_av_scanning 0", "velmo_realtime_av_directories_watched 0",
        "velmo_realtime_av_mounts_watched 0", "velmo_realtime_av_catching_up 0",
        "velmo_realtime_av_files_submitted_total 1234", "velmo_realtime_av_last_job_time_seconds 1714568523.250"},
       {"velmo_realtime_av_backend_info"}},
      {"never started, no job yet",
       [](Sample& s) {
         s.scanner = ScannerActivity{};
         s.cleanup = {};
       },
       {"velmo_realtime_av_files_submitted_total 0", "velmo_realtime_av_scanner_starts_total 0",
        "velmo_realtime_av_jobs_deleted_total 0", "velmo_realtime_av_start_time_seconds 1714564800.000"},
       {"velmo_realtime_av_last_job_time_seconds", "velmo_realtime_av_last_start_duration_seconds",
        "velmo_realtime_av_backend_info"}},
      {"a version that needs the label escapes", [](Sample& s) { s.version = "7.2\\\"x\"\nnext"; },
       {"velmo_realtime_av_build_info{version=\"7.2\\\\\\\"x\\\"\\nnext\"} 1"}, {}},
  };
  for (const auto& c : cases) {
    Sample sample = Running();
    c.change(sample);
    const std::string text = Format(sample);
    const std::vector<std::string> samples = Samples(text);
    for (const std::string& line : c.present) {
      EXPECT_NE(std::find(samples.begin(), samples.end(), line), samples.end()) << c.name << ": " << line << "\n"
                                                                                << text;
    }
    for (const std::string& start : c.absent) EXPECT_FALSE(Has(samples, start)) << c.name << ": " << start;
  }
}

// Whatever the state: every family is its HELP line, its TYPE line and one
// sample of the prefixed name; a counter's name ends in _total and a gauge's
// does not; no line holds a slash, so no path can have slipped in.
TEST(MetricsText, EveryFamilyIsWellFormed) {
  Sample stopped = Running();
  stopped.scanner = ScannerActivity{};
  for (const Sample& sample : {Running(), stopped}) {
    std::istringstream lines(Format(sample));
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_EQ(all.size() % 3, 0u);
    for (size_t i = 0; i < all.size(); i += 3) {
      const std::string& help = all[i];
      ASSERT_TRUE(help.starts_with("# HELP velmo_realtime_av_")) << help;
      const std::string name = help.substr(7, help.find(' ', 7) - 7);
      EXPECT_GT(help.size(), 8 + name.size()) << "no help text: " << help;
      const bool counter = all[i + 1] == "# TYPE " + name + " counter";
      EXPECT_TRUE(counter || all[i + 1] == "# TYPE " + name + " gauge") << all[i + 1];
      EXPECT_EQ(counter, name.ends_with("_total")) << name;
      EXPECT_TRUE(all[i + 2].starts_with(name + " ") || all[i + 2].starts_with(name + "{")) << all[i + 2];
    }
    for (const std::string& line : all) EXPECT_EQ(line.find('/'), std::string::npos) << line;
  }
}

// The directory's renames into place, read without waiting.
class Renames {
 public:
  explicit Renames(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_.Get(), dir.c_str(), IN_MOVED_TO), 0);
  }
  // Waits for the next one.
  void Wait() {
    alignas(inotify_event) char buffer[4096];
    ASSERT_GT(::read(fd_.Get(), buffer, sizeof buffer), 0);
  }

 private:
  common::Fd fd_;
};

class MetricsWriter : public ::testing::Test {
 protected:
  Sources Counting() {
    return Sources{.version = "7.2.0-3",
                   .started = kNoon,
                   .scanner = [this] {
                     ScannerActivity activity;
                     activity.totals.FilesSubmitted = ++samples_;
                     return activity;
                   },
                   .cleanup = [] { return cleaner::CleanupTotals{}; }};
  }
  size_t Logged(std::string_view text) const {
    const std::vector<std::string> lines = log_.Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  TempDir dir_;
  testing_support::LogRecorder log_;
  uint64_t samples_ = 0;
};

TEST_F(MetricsWriter, EachWriteReplacesTheFileWithAFreshSampleReadableByAll) {
  const std::string path = dir_.Sub("velmo_realtime_av.prom");
  TextfileWriter writer(path, Counting());
  const mode_t umask = ::umask(077);
  ASSERT_TRUE(writer.Write());
  ASSERT_TRUE(writer.Write());
  ::umask(umask);
  const std::string text = TempDir::Read(path);
  EXPECT_NE(text.find("\nvelmo_realtime_av_files_submitted_total 2\n"), std::string::npos) << text;
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(TempDir::List(dir_.Path()), std::vector<std::string>{"velmo_realtime_av.prom"});
}

// Each cause of failure is logged once, however many writes it fails; a
// write that succeeds again says so, and a later failure is logged anew.
TEST_F(MetricsWriter, AFailureIsLoggedOncePerCauseAndTheWriterGoesOn) {
  const std::string collector = dir_.Sub("collector");
  const std::string path = collector + "/velmo_realtime_av.prom";
  TextfileWriter writer(path, Counting());
  const std::string missing = "failed to write metrics to " + path + ": open " + path + ".tmp: no such file";
  const std::string directory = "failed to write metrics to " + path + ": rename " + path + ".tmp: is a directory";
  const std::string again = "metrics written to " + path + " again";

  logging::SetLevel(logging::Level::Error);  // the failures are errors
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer.Write());
  EXPECT_EQ(Logged(missing), 1u);
  std::filesystem::create_directories(path + "/inside");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer.Write());
  EXPECT_EQ(Logged(directory), 1u);
  EXPECT_EQ(Logged("failed to write metrics"), 2u);
  EXPECT_EQ(Logged(again), 0u);

  logging::SetLevel(logging::Level::Info);
  std::filesystem::remove_all(path);
  EXPECT_TRUE(writer.Write());
  EXPECT_TRUE(writer.Write());
  EXPECT_EQ(Logged(again), 1u);
  std::filesystem::remove_all(collector);
  EXPECT_FALSE(writer.Write());
  EXPECT_EQ(Logged(missing), 2u);
}

// The task writes at once and then once a period, and ends when its stop
// channel is closed, between two writes.
TEST_F(MetricsWriter, TheTaskWritesEveryPeriodUntilStopped) {
  const std::string path = dir_.Sub("velmo_realtime_av.prom");
  TextfileWriter writer(path, Counting());
  Renames renames(dir_.Path());
  common::Chan<common::Unit> stop;
  common::Chan<common::Unit> ended;
  std::jthread task([&] {
    common::CloseOnExit closeEnded(ended);
    writer.Run(stop, 20ms);
  });
  for (int i = 0; i < 3; ++i) renames.Wait();
  stop.Close();
  bool stopped = false;
  common::Timer timeout(10s);
  common::Select().Recv(ended, [&](auto) { stopped = true; }).OnTimer(timeout, [] {}).Wait();
  EXPECT_TRUE(stopped);
  task.join();
  EXPECT_GE(samples_, 3u);
  EXPECT_NE(TempDir::Read(path).find("velmo_realtime_av_files_submitted_total "), std::string::npos);
}

}  // namespace
}  // namespace metrics
