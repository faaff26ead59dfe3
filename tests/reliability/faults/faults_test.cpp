// Faults the daemon meets on busy servers, each staged around the real binary
// in the namespace sandbox: it must log what fails, keep running, lose no job
// it could write, and pick up again once the fault is gone.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "config/config.h"
#include "support/daemon_sandbox.h"
#include "support/datagram_listener.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "watcher/inotify_watcher.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CountsOf;
using testing_support::DatagramListener;
using testing_support::JobFiles;
using testing_support::JobNames;
using testing_support::kDaemonLockFile;
using testing_support::kDaemonPidFile;
using testing_support::kJobDir;
using testing_support::kResidentSocket;
using testing_support::ProcessCounts;
using testing_support::Program;
using testing_support::TempDir;
using testing_support::WriteOwnedFile;

constexpr uid_t kUser = 1000;
const std::string kSite = "/home/alice/public_html";

bool Running(const Program& daemon) { return ::kill(daemon.Pid(), 0) == 0; }

class Faults : public testing_support::DaemonSandbox {
 protected:
  Faults() : DaemonSandbox(DAEMON_PATH) {}

  // The daemon scanning alice's site with inotify.
  Program StartScanning(std::vector<std::string> launcher = {}) {
    testing_support::WriteScannerLists();
    testing_support::WriteAgentConfig(true);
    testing_support::MakeUserDirectories(kSite, kUser);
    Program daemon = Start(std::move(launcher));
    WaitForTrace("started realtime scanner with inotify");
    return daemon;
  }

  // Writes a user's file and waits until the daemon has flushed it to a job.
  void ExpectJobFor(const std::string& name, std::chrono::milliseconds timeout = 10s) {
    const std::string path = kSite + "/" + name;
    WriteOwnedFile(path, "<?php echo 1;\n", kUser);
    EXPECT_TRUE(WaitForJobs({path}, timeout)) << path;
  }

  // The daemon scanning as root of a user namespace whose watch limit is
  // watches, with the host's limit out of its reach.
  Program StartWithWatchLimit(int watches) {
    testing_support::WriteScannerLists();
    testing_support::WriteAgentConfig(true);
    return StartInUserNamespace(USERNS_LAUNCHER_PATH, watches);
  }

  void Stop(Program& daemon) {
    daemon.Signal(SIGTERM);
    ExpectCleanExit(daemon);
  }
};

// Figure: a 64 KiB job directory filled to the last byte refuses every job
// until the filler goes; the three files written meanwhile wait and go into
// the first job written after that, before the files written later.
TEST_F(Faults, FullJobDirectoryIsLoggedAndItsFilesReachAJobWhenSpaceReturns) {
  ASSERT_EQ(::mount("tmpfs", kJobDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0);
  const std::string filler = kJobDir + "filler";
  {
    common::Fd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string block(4096, 'x');
    while (::write(fd.Get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  Program daemon = StartScanning();

  const std::set<std::string> whileFull = {kSite + "/full-1.php", kSite + "/full-2.php", kSite + "/full-3.php"};
  for (const std::string& path : whileFull) {
    WriteOwnedFile(path, "<?php\n", kUser);
    WaitForTrace("scanner event " + path);
  }
  // A refusal after the last file was collected: every one of them was refused.
  const std::string refused = "failed to create quarvel notify job: write " + kJobDir;
  WaitForTraceCount(refused, CountTrace(refused) + 1);
  EXPECT_NE(TempDir::Read(testing_support::kDaemonTraceFile).find("no space left on device"), std::string::npos);
  EXPECT_TRUE(Running(daemon));
  // Nothing half-written stays behind: neither a job nor its temporary file.
  EXPECT_EQ(TempDir::List(kJobDir), std::vector<std::string>{"filler"});

  ASSERT_TRUE(std::filesystem::remove(filler));
  WaitForTrace("3 events flushed to quarvel: [");
  EXPECT_EQ(JobFiles(), whileFull);
  ExpectJobFor("after.php");
  Stop(daemon);
}

// Figure: the job refused while the directory is gone is written into the
// recreated directory, before the next file's job.
TEST_F(Faults, RemovedJobDirectoryIsLoggedAndARecreatedOneIsUsed) {
  Program daemon = StartScanning();
  ExpectJobFor("before.php");

  std::filesystem::remove_all(kJobDir);
  const std::string gone = kSite + "/gone.php";
  WriteOwnedFile(gone, "<?php\n", kUser);
  WaitForTrace("failed to create quarvel notify job: open " + kJobDir);
  EXPECT_TRUE(Running(daemon));

  std::filesystem::create_directories(kJobDir);
  WaitForTrace("1 events flushed to quarvel: [" + gone + "]");
  ExpectJobFor("after.php");
  EXPECT_EQ(JobFiles(), (std::set<std::string>{gone, kSite + "/after.php"}));
  Stop(daemon);
}

// Figure: the jobs written while nobody listens wait in the directory; the
// first flush after the scanner binds its socket notifies it.
TEST_F(Faults, JobsWaitWhileTheResidentScannerIsDownAndNotificationsResume) {
  Program daemon = StartScanning();
  ExpectJobFor("down-1.php");
  WaitForTrace("failed to notify quarvel: can't dial: dial unixgram " + kResidentSocket);
  ExpectJobFor("down-2.php");
  EXPECT_EQ(JobNames().size(), 2u);

  common::Result<DatagramListener> resident = DatagramListener::Bind(kResidentSocket);
  ASSERT_TRUE(resident) << resident.error().Message();
  ExpectJobFor("up.php");
  EXPECT_EQ(resident->Receive(10s), "1");
  EXPECT_EQ(JobFiles(), (std::set<std::string>{kSite + "/down-1.php", kSite + "/down-2.php", kSite + "/up.php"}));
  Stop(daemon);
}

// Sums of the counts in the statistics reports taken so far.
struct ReportedCounts {
  uint64_t jobsCreated = 0;
  uint64_t filesToScan = 0;
  uint64_t jobsDeleted = 0;
  uint64_t filesNotScanned = 0;

  void Add(const testing_support::HttpRequest& report) {
    const nlohmann::json payload = nlohmann::json::parse(report.body).at("payload");
    jobsCreated += payload.at("jobs_created").get<uint64_t>();
    filesToScan += payload.at("files_to_scan").get<uint64_t>();
    jobsDeleted += payload.at("jobs_deleted").get<uint64_t>();
    filesNotScanned += payload.at("files_not_scanned").get<uint64_t>();
  }
  // Takes reports until done holds; false when none comes for 10 s.
  bool TakeUntil(testing_support::HttpServer& service, const std::function<bool(const ReportedCounts&)>& done) {
    while (!done(*this)) {
      std::optional<testing_support::HttpRequest> report = service.NextRequest(10s);
      if (!report) return false;
      Add(*report);
    }
    return true;
  }
};

// Figure: the cleaner runs every second with a cutoff of 1 s, a report goes
// out every 500 ms. The five files written while the resident scanner is
// down go into jobs that the cleaner removes and reports as not scanned; the
// two written once it is back are in the jobs it takes. The jobs reported
// written equal those removed plus those taken, and so do their paths (a
// file whose creation and close after writing fall into two flushes is in
// two jobs).
TEST_F(Faults, CleanerRemovesJobsPastTheCutoffWhileTheResidentScannerIsDownAndCountsMatch) {
  // After the sandbox: it must be entered while the test has one thread.
  testing_support::HttpServer correlation;
  testing_support::WriteFile(std::string(config::kDefaultRegistrationFile), R"({"server_id": "srv-1", "license": {}})");
  testing_support::WriteFile(std::string(config::ConfigPath), "correlation_url: " + correlation.URL() +
                                                                  "\ncleanup:\n  frequency: 1\n  age_cutoff: 1\n"
                                                                  "statistics:\n  report_period: 500ms\n");
  Program daemon = StartScanning();
  const std::string first = kSite + "/down-1.php";
  WriteOwnedFile(first, "<?php\n", kUser);
  WaitForTrace("1 events flushed to quarvel: [" + first + "]");
  WaitForTrace("failed to notify quarvel: can't dial: dial unixgram " + kResidentSocket);
  for (int k = 2; k <= 5; ++k) WriteOwnedFile(kSite + "/down-" + std::to_string(k) + ".php", "<?php\n", kUser);

  ReportedCounts reported;
  ASSERT_TRUE(reported.TakeUntil(correlation, [](const ReportedCounts& sum) { return sum.filesNotScanned >= 5; }))
      << reported.filesNotScanned << " of 5 paths reported not scanned";
  EXPECT_EQ(reported.filesToScan, 5u);
  EXPECT_EQ(reported.filesNotScanned, 5u);
  EXPECT_EQ(reported.jobsDeleted, reported.jobsCreated);
  EXPECT_EQ(reported.jobsCreated, CountTrace("events flushed to quarvel: ["));
  EXPECT_TRUE(JobNames().empty());
  const uint64_t removed = reported.jobsDeleted;

  common::Result<Program> resident = Program::Start(DEV_RESIDENT_SCANNER_PATH, {});
  ASSERT_TRUE(resident) << resident.error().Message();
  ASSERT_TRUE(resident->WaitForLine(Program::Stream::Stderr, "listening on", 10s));
  const std::vector<std::string> afterwards = {kSite + "/up-1.php", kSite + "/up-2.php"};
  for (const std::string& path : afterwards) {
    WriteOwnedFile(path, "<?php\n", kUser);
    common::Result<std::string> taken = resident->WaitForLine(Program::Stream::Stdout, path, 10s);
    ASSERT_TRUE(taken) << taken.error().Message();
  }
  ASSERT_TRUE(reported.TakeUntil(correlation, [](const ReportedCounts& sum) { return sum.filesToScan >= 7; }))
      << reported.filesToScan << " of 7 paths reported written";
  Stop(daemon);
  // The report made on the way out, if one was due.
  while (std::optional<testing_support::HttpRequest> report = correlation.NextRequest(0ms)) reported.Add(*report);
  resident->Signal(SIGTERM);
  ASSERT_TRUE(resident->WaitForExit(10s));

  uint64_t jobsTaken = 0;
  std::multiset<std::string> pathsTaken;
  std::istringstream takenLines(resident->Stdout());
  for (std::string line; std::getline(takenLines, line);) {
    ++jobsTaken;
    const nlohmann::json job = nlohmann::json::parse(line);
    for (const auto& path : job.at("files")) pathsTaken.insert(path.get<std::string>());
  }
  EXPECT_GE(jobsTaken, 2u) << resident->Stdout();
  EXPECT_EQ(std::set<std::string>(pathsTaken.begin(), pathsTaken.end()),
            std::set<std::string>(afterwards.begin(), afterwards.end()));
  EXPECT_EQ(reported.jobsDeleted, removed);
  EXPECT_EQ(reported.jobsCreated, CountTrace("events flushed to quarvel: ["));
  EXPECT_EQ(reported.jobsCreated, reported.jobsDeleted + jobsTaken);
  EXPECT_EQ(reported.filesToScan, reported.filesNotScanned + pathsTaken.size());
  EXPECT_TRUE(JobNames().empty());
  RecordProperty("jobs_removed", static_cast<int>(reported.jobsDeleted));
  RecordProperty("jobs_taken", static_cast<int>(jobsTaken));
}

// Figure: 500 SIGHUPs, then the scanning switched on and off 24 times at
// 100 to 1000 ms; the daemon ends scanning, with the descriptors and threads
// it had before.
TEST_F(Faults, SighupStormAndFlappingConfigurationLeaveNoLeakAndTheLastState) {
  Program daemon = StartScanning();
  ExpectJobFor("before.php");
  const ProcessCounts before = CountsOf(daemon.Pid());

  for (int k = 0; k < 500; ++k) daemon.Signal(SIGHUP);
  std::mt19937 random(10);
  std::uniform_int_distribution<int> pause(100, 1000);
  for (int flip = 0; flip < 24; ++flip) {
    testing_support::WriteAgentConfig(flip % 2 == 1);
    daemon.Signal(SIGHUP);
    // The flapping cadence itself, not a wait for the daemon.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random) / 2));
  }
  ASSERT_TRUE(Running(daemon));
  const size_t stops = CountTrace("stopped realtime scanner");
  EXPECT_GT(stops, 0u);
  // The last flip left scanning on: the start after the last stop.
  WaitForTraceCount("started realtime scanner with inotify", stops + 1);
  ExpectJobFor("after.php");
  const ProcessCounts after = CountsOf(daemon.Pid());
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
  RecordProperty("stops", static_cast<int>(stops));
  Stop(daemon);
}

// Figure: 3,000 files flushed as 30 jobs; the kill lands as the 10th job's
// temporary file appears. Every job under a final name is whole, and a new
// daemon starts over the stale PID and lock files at once.
TEST_F(Faults, KillDuringAFlushLeavesOnlyWholeJobsAndARestartIsClean) {
  common::Fd jobWatch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(jobWatch);
  ASSERT_GE(::inotify_add_watch(jobWatch.Get(), kJobDir.c_str(), IN_CREATE), 0);
  Program daemon = StartScanning();
  for (int k = 0; k < 3000; ++k) {
    WriteOwnedFile(kSite + "/f" + std::to_string(k) + ".php", "<?php\n", kUser);
  }
  for (int temporaries = 0; temporaries < 10;) {
    pollfd ready{.fd = jobWatch.Get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "only " << temporaries << " jobs begun";
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(jobWatch.Get(), events, sizeof events);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string_view(event->name).ends_with(".tmp")) ++temporaries;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  daemon.Signal(SIGKILL);
  common::Result<int> status = daemon.WaitForExit(10s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_TRUE(std::filesystem::exists(kDaemonPidFile));
  EXPECT_TRUE(std::filesystem::exists(kDaemonLockFile));
  const std::set<std::string> written = JobFiles();  // each one parses
  EXPECT_LE(written.size(), 3000u);
  RecordProperty("jobs_at_kill", static_cast<int>(JobNames().size()));
  RecordProperty("entries_at_kill", static_cast<int>(TempDir::List(kJobDir).size()));

  Program restarted = Start();
  WaitForTraceCount("started realtime scanner with inotify", 2);
  EXPECT_EQ(TempDir::Read(kDaemonPidFile), std::to_string(restarted.Pid()));
  ExpectJobFor("after.php");
  Stop(restarted);
}

// Figure: a tree 200 directories deep under a daemon allowed 64 descriptors
// (a hard limit it cannot raise): the walk keeps a fixed number of
// directories open, so the whole tree is watched, and a file written at the
// bottom reaches a job.
TEST_F(Faults, TreeDeeperThanTheDescriptorLimitIsWatchedWhole) {
  testing_support::MakeUserDirectories(kSite, kUser);
  std::string deep;
  for (int level = 0; level < 200; ++level) deep += "d/";
  testing_support::MakeUserDirectories(kSite + "/" + deep.substr(0, deep.size() - 1), kUser);
  Program daemon = StartScanning({"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ExpectJobFor(deep + "deep.php");
  EXPECT_EQ(CountTrace("iw.addRecursively: consumer received an error"), 0u);
  EXPECT_TRUE(Running(daemon));
  Stop(daemon);
}

// Figure: 40 directories under a namespace limit of 16 watches, with the
// host's limit out of reach: the daemon cannot raise it, says why, and ends
// with status 1 for the service manager to restart it; the host's limit stays.
TEST_F(Faults, WatchLimitExhaustedAndNotRaisableEndsTheDaemonWithTheReason) {
  const std::string limitFile = "/proc/sys/fs/inotify/max_user_watches";
  const std::string hostLimit = TempDir::Read(limitFile);
  for (int k = 0; k < 40; ++k) testing_support::MakeUserDirectories(kSite + "/d" + std::to_string(k), kUser);
  Program daemon = StartWithWatchLimit(16);
  const std::string line = WaitForTrace("failed to start realtime scanner: ");
  EXPECT_NE(line.find("increaseMaxUserWatches() failed: open " + limitFile + ": permission denied"), std::string::npos)
      << line;
  common::Result<int> status = daemon.WaitForExit(10s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 1) << daemon.Stderr();
  EXPECT_EQ(TempDir::Read(limitFile), hostLimit);
}

// Figure: the watches run out after start under a namespace limit of 16,
// with the host's limit out of reach. The directories left unwatched are
// named once, with the limit that bound, and checked every 10 s instead:
// a script written in any of them reaches a job within a check, while the
// rest keep working; once watches are free again (the customer removes
// some directories) the next check watches them.
TEST_F(Faults, WatchesRunningOutAfterStartAreNamedOnceAndCheckedInstead) {
  testing_support::MakeUserDirectories(kSite, kUser);
  Program daemon = StartWithWatchLimit(16);
  WaitForTrace("started realtime scanner with inotify");

  constexpr int kDirectories = 20;
  for (int k = 0; k < kDirectories; ++k) testing_support::MakeUserDirectories(kSite + "/d" + std::to_string(k), kUser);
  // Written after the directories in the site's own (watched) directory: its
  // job says the worker has been through every one of them.
  ExpectJobFor("marker.php");
  const std::string left = "inotify: not watching ";
  std::set<std::string> unwatched;
  for (int k = 0; k < kDirectories; ++k) {
    const std::string dir = kSite + "/d" + std::to_string(k);
    if (CountTrace(left + dir + ",") > 0) unwatched.insert(dir);
  }
  ASSERT_FALSE(unwatched.empty());
  ASSERT_LT(unwatched.size(), static_cast<size_t>(kDirectories));
  const std::string told = " are checked every 10 s instead of watched: out of inotify watches at the user "
                           "namespace's limit user.max_inotify_watches (16) (increaseMaxUserWatches() failed: open "
                           "/proc/sys/fs/inotify/max_user_watches: permission denied)";
  WaitForTrace(told);

  // Every directory's script reaches a job: by its watch, or by a check.
  std::set<std::string> scripts;
  for (int k = 0; k < kDirectories; ++k) {
    const std::string script = kSite + "/d" + std::to_string(k) + "/s.php";
    WriteOwnedFile(script, "<?php echo 1;\n", kUser);
    scripts.insert(script);
  }
  (void)WaitForJobs(scripts, 2 * watcher::kUnwatchedRetryPeriod + 10s);
  const std::set<std::string> inJobs = JobFiles();
  for (const std::string& script : scripts) EXPECT_TRUE(inJobs.contains(script)) << script;
  EXPECT_EQ(CountTrace(told), 1u) << "once per owner and limit";

  for (int k = 0; k < kDirectories; ++k) {
    const std::string dir = kSite + "/d" + std::to_string(k);
    if (unwatched.contains(dir)) continue;
    ASSERT_EQ(::unlink((dir + "/s.php").c_str()), 0) << dir;
    ASSERT_EQ(::rmdir(dir.c_str()), 0) << dir;
  }
  // The next check watches them: a file written there then reaches a job within one flush.
  const std::string freed = *unwatched.begin();
  WaitForTrace("inotify: " + freed + " is watched now", 2 * watcher::kUnwatchedRetryPeriod + 10s);
  ASSERT_NO_FATAL_FAILURE(ExpectJobFor(freed.substr(kSite.size() + 1) + "/later.php"));
  EXPECT_TRUE(Running(daemon));
  Stop(daemon);
}

}  // namespace
