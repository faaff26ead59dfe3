// A customer renames a directory of 300 scripts back and forth inside their
// site as fast as one process can for a second (tens of thousands of
// renames), while a neighbour's site gets a script every 50 ms. Against the
// real daemon in the namespace sandbox, on inotify and on fanotify: every
// script of the neighbour reaches a job within one flush of its write (with
// room for a loaded machine), every script of the renamed directory reaches
// a job under the name it ends with, and the daemon's CPU for the whole case
// stays within a loose bound (a guard against walking the directory once per
// rename, which took minutes of CPU, not a timing benchmark).
//
// The figures (renames, daemon CPU, the neighbour's latencies, paths and
// jobs sent) are printed; RENAME_STORM_DAEMON names another build of the
// daemon to run instead, which bench/rename_storm.sh uses to compare builds.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvel/job.h"
#include "support/daemon_sandbox.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Program;
using watcher::API;

constexpr uid_t kCustomer = 1000;
constexpr uid_t kNeighbour = 1001;
constexpr int kStormFiles = 300;
constexpr int kNeighbourScripts = 20;
constexpr auto kNeighbourPace = 50ms;
constexpr auto kStorm = 1s;
// One flush and ample room for a loaded machine.
constexpr auto kPrompt = 15s;
// How long the case waits for the jobs at the most: a daemon that walks the
// directory once per rename takes minutes.
constexpr auto kLongestWait = 60s;
// Walking 300 files once per rename cost over two minutes of CPU.
constexpr double kCpuBoundSeconds = 20;
// The daemon's CPU in the settling window after the case: a fraction of it
// (the fanotify back-end also sees every other write on the machine's file
// systems, and filters it out).
constexpr auto kSettle = 2s;
constexpr double kSettledCpuBoundSeconds = 1;
const std::string kScript = "<?php eval($_POST['x']); ?>\n";

// The CPU the process has used, user and system, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which ends at the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  if (values.size() < 13) return -1;
  return static_cast<double>(std::stoull(values[11]) + std::stoull(values[12])) / ::sysconf(_SC_CLK_TCK);
}

// Every path of every job, as often as it was sent, and the number of jobs.
std::multiset<std::string> SentPaths(size_t& jobs) {
  std::multiset<std::string> paths;
  const std::vector<std::string> names = testing_support::JobNames();
  jobs = names.size();
  for (const std::string& name : names) {
    std::string content = testing_support::TempDir::Read(testing_support::kJobDir + name);
    if (content.ends_with('\n')) content.pop_back();
    quarvel::Job job;
    EXPECT_TRUE(job.UnmarshalJSON(content)) << name;
    paths.insert(job.Files.begin(), job.Files.end());
  }
  return paths;
}

class RenameStorm : public testing_support::DaemonSandbox, public ::testing::WithParamInterface<API> {
 protected:
  RenameStorm() : DaemonSandbox(daemonPath()) {}

  static std::string daemonPath() {
    const char* other = std::getenv("RENAME_STORM_DAEMON");
    return other != nullptr && *other != '\0' ? other : DAEMON_PATH;
  }

  void SetUp() override {
    DaemonSandbox::SetUp();
    if (IsSkipped()) return;
    home_ = fmt::format("/home/storm-{}", ::getpid());
    neighbourSite_ = home_ + "-neighbour/public_html";
    testing_support::MakeUserDirectories(home_ + "/public_html/kit", kCustomer);
    testing_support::MakeUserDirectories(neighbourSite_, kNeighbour);
    for (int i = 0; i < kStormFiles; ++i) {
      testing_support::WriteOwnedFile(fmt::format("{}/public_html/kit/f{}.php", home_, i), kScript, kCustomer);
    }
  }

  std::string home_;
  std::string neighbourSite_;
};

TEST_P(RenameStorm, NeighboursScriptsReachAJobWithinOneFlushAndTheCostIsBounded) {
  const API backend = GetParam();
  testing_support::WriteScannerLists();
  testing_support::WriteAgentConfig(true, backend == API::Fanotify);
  Program daemon = Start();
  const std::string started = WaitForTrace("started realtime scanner with", 20s);
  ASSERT_NE(started.find(watcher::APIName(backend)), std::string::npos) << started;
  const pid_t pid = std::stoi(testing_support::TempDir::Read(testing_support::kDaemonPidFile));
  const double cpuBefore = CpuSeconds(pid);

  const std::string site = home_ + "/public_html";
  common::Result<Program> storm =
      Program::Start("/usr/bin/setpriv", {"--reuid=1000", "--regid=1000", "--clear-groups", CUSTOMER_TOOL_PATH,
                                          "rename-storm", site + "/kit", site + "/kit2",
                                          std::to_string(std::chrono::duration<double>(kStorm).count())});
  ASSERT_TRUE(storm) << storm.error().Message();
  const auto stormBegan = std::chrono::steady_clock::now();
  // The neighbour's scripts are written while the storm runs.
  std::map<std::string, std::chrono::steady_clock::time_point> written;
  for (int i = 0; i < kNeighbourScripts; ++i) {
    const std::string path = fmt::format("{}/victim-{}.php", neighbourSite_, i);
    testing_support::WriteOwnedFile(path, kScript, kNeighbour);
    written[path] = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kNeighbourPace);  // the neighbour's pace, not a wait for the daemon
  }
  common::Result<int> stormEnded = storm->WaitForExit(30s);
  ASSERT_TRUE(stormEnded) << stormEnded.error().Message();
  ASSERT_EQ(*stormEnded, 0) << storm->Stderr();
  const long renames = std::stol(storm->Stdout());

  // Every flush: which of the neighbour's scripts, and of the storm's, have reached a job.
  std::map<std::string, std::chrono::steady_clock::duration> latency;
  std::set<std::string> stormFiles;
  for (int i = 0; i < kStormFiles; ++i) stormFiles.insert(fmt::format("{}/kit/f{}.php", site, i));
  const auto deadline = stormBegan + kLongestWait;
  for (;;) {
    const size_t flushes = CountTrace("events flushed to quarvel");
    const std::set<std::string> inJobs = testing_support::JobFiles();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [path, when] : written) {
      if (!latency.contains(path) && inJobs.contains(path)) latency[path] = now - when;
    }
    const bool stormSent = std::includes(inJobs.begin(), inJobs.end(), stormFiles.begin(), stormFiles.end());
    if ((latency.size() == written.size() && stormSent) || now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    (void)WaitForTraceCount("events flushed to quarvel", flushes + 1, left);
  }
  // What the daemon still does once everything has reached a job counts
  // too: a backlog of walks would keep it busy for minutes. No event tells
  // of work not done: the window is a measurement, not a wait.
  const double cpuSent = CpuSeconds(pid);
  std::this_thread::sleep_for(kSettle);
  const double cpuSettled = CpuSeconds(pid) - cpuSent;
  const double cpu = CpuSeconds(pid) - cpuBefore;
  const auto elapsed = std::chrono::steady_clock::now() - stormBegan;
  size_t jobs = 0;
  const std::multiset<std::string> sent = SentPaths(jobs);

  std::vector<double> latencies;
  for (const auto& [path, took] : latency) latencies.push_back(std::chrono::duration<double>(took).count());
  std::sort(latencies.begin(), latencies.end());
  std::cout << fmt::format(
      "rename storm on {}: {} renames in {:.1f} s; daemon CPU {:.2f} s over {:.1f} s; neighbour's scripts in jobs "
      "{} of {}, latency median {:.2f} s, max {:.2f} s; {} paths sent in {} jobs; CPU {:.2f} s in the {} s after\n",
      watcher::APIName(backend), renames, std::chrono::duration<double>(kStorm).count(), cpu,
      std::chrono::duration<double>(elapsed).count(), latencies.size(), written.size(),
      latencies.empty() ? -1.0 : latencies[latencies.size() / 2], latencies.empty() ? -1.0 : latencies.back(),
      sent.size(), jobs, cpuSettled, std::chrono::duration<double>(kSettle).count());

  EXPECT_GT(renames, 1000) << "the storm is no storm";
  for (const auto& [path, when] : written) {
    ASSERT_TRUE(latency.contains(path)) << path << " reached no job";
    EXPECT_LE(latency[path], kPrompt) << path;
  }
  const std::set<std::string> inJobs(sent.begin(), sent.end());
  for (const std::string& path : stormFiles) EXPECT_TRUE(inJobs.contains(path)) << path << " reached no job";
  EXPECT_LE(cpu, kCpuBoundSeconds);
  EXPECT_LE(cpuSettled, kSettledCpuBoundSeconds) << "the daemon is still busy with the storm";
  daemon.Signal(SIGTERM);
  ExpectCleanExit(daemon);
}

INSTANTIATE_TEST_SUITE_P(Backends, RenameStorm, ::testing::Values(API::Inotify, API::Fanotify),
                         [](const auto& info) { return std::string(watcher::APIName(info.param)); });

}  // namespace
