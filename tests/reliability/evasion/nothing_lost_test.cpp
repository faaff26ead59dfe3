// Nothing the kernel drops or the daemon misses stays unscanned: each case is
// a way a served script used to go without a job (a queue overflow, a stop,
// a long first walk, a customer holding the watches), tried against the real
// daemon in the namespace sandbox as the hosting customers would (the
// customer and their neighbour are unprivileged users who own their sites),
// on inotify and on fanotify where the case applies. Every script of the
// case must reach a job within one flush, or within the catch-up walk that
// the daemon reports.
//
// Overflows are made certain, not raced for: the daemon is stopped (SIGSTOP)
// while the customer's flood fills its kernel queues past their length.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "scanner/watch_stamp.h"
#include "support/daemon_sandbox.h"
#include "support/program.h"
#include "watcher/catch_up.h"
#include "watcher/inotify_watch_limit.h"
#include "watcher/watcher.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Program;
using testing_support::RunProgram;
using watcher::API;

constexpr uid_t kCustomer = 1000;
constexpr uid_t kNeighbour = 1001;
constexpr uid_t kNewcomer = 1002;
// One flush and ample room for a loaded machine.
constexpr auto kPrompt = 15s;
// The catch-up after an overflow waits for its spacing after the first walk,
// then walks: ample room for both.
constexpr auto kCatchUp = 60s;
const std::string kScript = "<?php eval($_POST['x']); ?>\n";

class NothingLost;

struct Case {
  std::string name;
  std::set<API> backends;
  void (NothingLost::*run)(API);
};

void PrintTo(const std::pair<const Case*, API>& param, std::ostream* out) {
  *out << param.first->name << " on " << watcher::APIName(param.second);
}

class NothingLost : public testing_support::DaemonSandbox,
                    public ::testing::WithParamInterface<std::pair<const Case*, API>> {
 public:
  NothingLost() : DaemonSandbox(DAEMON_PATH) {}

  void SetUp() override {
    DaemonSandbox::SetUp();
    if (IsSkipped()) return;
    // Names of this process's own: the fanotify back-end also marks the
    // sandboxes of tests running beside this one. The neighbour's home is
    // made last: a walk of /home meets it first.
    home_ = fmt::format("/home/lost-{}", ::getpid());
    neighbour_ = home_ + "-neighbour";
    testing_support::MakeUserDirectories(home_ + "/public_html", kCustomer);
    testing_support::MakeUserDirectories(home_ + "/private", kCustomer);
    testing_support::WriteScannerLists();
  }

  // The cases.
  void floodInTheSite(API backend) { flood(backend, Site(), true); }
  void floodOutsideEveryWatchedTree(API backend) { flood(backend, home_ + "/private", backend == API::Fanotify); }
  void writtenWhileStopped(API backend);
  void writtenDuringALongFirstWalk(API backend);
  void firstInstall(API backend);
  void stampOlderThanTheBound(API backend);
  void oneCustomerHoldsTheWatches(API backend);

 protected:
  std::string Site() const { return home_ + "/public_html"; }
  std::string NeighbourSite() const { return neighbour_ + "/public_html"; }

  // Runs shell commands as uid (root: 0), with SITE, NEIGHBOUR, PRIVATE,
  // SCRIPT and TOOL set.
  std::vector<std::string> Shell(uid_t uid, const std::string& commands) const {
    const std::string env =
        fmt::format("SITE={} NEIGHBOUR={} PRIVATE={} TOOL={} SCRIPT='{}'", Site(), NeighbourSite(), home_ + "/private",
                    CUSTOMER_TOOL_PATH, kScript.substr(0, kScript.size() - 1));
    std::vector<std::string> args;
    if (uid != 0) {
      args = {"/usr/bin/setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups"};
    }
    args.insert(args.end(), {"/bin/sh", "-c", fmt::format("export {}; {}", env, commands)});
    return args;
  }
  void Run(uid_t uid, const std::string& commands, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> args = Shell(uid, commands);
    const std::string program = args.front();
    args.erase(args.begin());
    common::Result<testing_support::ProgramResult> result = RunProgram(program, args, timeout);
    ASSERT_TRUE(result) << result.error().Message();
    ASSERT_EQ(result->status, 0) << commands << "\n" << result->err;
  }
  Program Background(uid_t uid, const std::string& commands) {
    std::vector<std::string> args = Shell(uid, commands);
    const std::string program = args.front();
    args.erase(args.begin());
    common::Result<Program> started = Program::Start(program, args);
    EXPECT_TRUE(started) << started.error().Message();
    return std::move(*started);
  }
  void MakeNeighbour() { testing_support::MakeUserDirectories(NeighbourSite(), kNeighbour); }

  // The daemon on backend, until it runs.
  Program StartOn(API backend) {
    testing_support::WriteAgentConfig(true, backend == API::Fanotify);
    Program daemon = Start();
    const std::string started = WaitForTrace("started realtime scanner with", 60s);
    EXPECT_NE(started.find(watcher::APIName(backend)), std::string::npos) << started;
    return daemon;
  }
  void Stop(Program& daemon) {
    daemon.Signal(SIGTERM);
    ExpectCleanExit(daemon);
  }
  // Writes path as its owner and waits for its job.
  void ExpectJobFor(uid_t owner, const std::string& path, std::chrono::milliseconds timeout = kPrompt) {
    testing_support::WriteOwnedFile(path, kScript, owner);
    EXPECT_TRUE(WaitForJobs({path}, timeout)) << path;
  }
  void ExpectEveryJob(const std::set<std::string>& paths, std::chrono::milliseconds timeout) {
    (void)WaitForJobs(paths, timeout);
    const std::set<std::string> inJobs = testing_support::JobFiles();
    for (const std::string& path : paths) EXPECT_TRUE(inJobs.contains(path)) << path;
  }
  // Files changed a moment before the daemon's start count as changed after
  // it (the margin for coarse time stamps): a file meant to be there before
  // waits that long.
  static void PassTheMargin() { std::this_thread::sleep_for(watcher::kTimestampMargin + 500ms); }

 private:
  void flood(API backend, const std::string& where, bool overflows);

  std::string home_;
  std::string neighbour_;
};

// A customer floods the kernel's queue with closes after writing (400,000,
// more than the daemon's queues hold)
// while the daemon is stopped; the neighbour writes a script every 100 ms
// meanwhile. The overflow owes a catch-up walk, which finds the neighbour's
// scripts whose events were lost.
void NothingLost::flood(API backend, const std::string& where, bool overflows) {
  MakeNeighbour();
  Program daemon = StartOn(backend);
  std::set<std::string> scripts;
  for (int i = 0; i < 40; ++i) scripts.insert(fmt::format("{}/n{}.php", NeighbourSite(), i));
  Program writer = Background(kNeighbour, "i=0; while [ $i -lt 40 ]; do printf '%s\\n' \"$SCRIPT\" > \"$NEIGHBOUR/n$i.php\"; "
                                          "i=$((i+1)); sleep 0.1; done");
  WaitForTrace("scanner event " + NeighbourSite() + "/n0.php", kPrompt);
  daemon.Signal(SIGSTOP);
  ASSERT_NO_FATAL_FAILURE(Run(kCustomer, fmt::format("\"$TOOL\" flood {} 20000 400000", where), 120s));
  daemon.Signal(SIGCONT);
  ASSERT_TRUE(writer.WaitForExit(60s));
  if (overflows) {
    WaitForTrace("*notify queue overflow", kPrompt);
    const std::string caughtUp = WaitForTrace("catch-up after a queue overflow: ", kCatchUp);
    std::printf("%zu overflows; %s\n", CountTrace("*notify queue overflow"), caughtUp.c_str());
  }
  ExpectEveryJob(scripts, kPrompt);
  EXPECT_EQ(CountTrace("catch-up after a queue overflow: ") > 0, overflows);
  // An overflow record names no file.
  EXPECT_EQ(CountTrace("readlink /proc/self/fd/-1"), 0u);
  Stop(daemon);
}

// Scripts written while the daemon is stopped (an upgrade, a restart), in the
// site and deep in a tree made meanwhile, reach a job once it is back: its
// first walk reports what changed since the stamp it left, which only root
// may read.
void NothingLost::writtenWhileStopped(API backend) {
  Program first = StartOn(backend);
  ASSERT_NO_FATAL_FAILURE(ExpectJobFor(kCustomer, Site() + "/before.php"));
  Stop(first);
  struct stat stamp {};
  ASSERT_EQ(::stat(std::string(scanner::kWatchStampPath).c_str(), &stamp), 0);
  EXPECT_EQ(stamp.st_mode & 07777, 0600u);
  EXPECT_EQ(stamp.st_uid, 0u);

  ASSERT_NO_FATAL_FAILURE(Run(kCustomer, "printf '%s\\n' \"$SCRIPT\" > \"$SITE/stopped.php\" && "
                                         "mkdir -p \"$SITE/a/b/c/d/e/f/g/h\" && "
                                         "printf '%s\\n' \"$SCRIPT\" > \"$SITE/a/b/c/d/e/f/g/h/deep.php\""));
  Program second = StartOn(backend);
  ExpectEveryJob({Site() + "/stopped.php", Site() + "/a/b/c/d/e/f/g/h/deep.php"}, kPrompt);
  EXPECT_EQ(CountTrace("the first walk reports the files changed since "), 2u);
  EXPECT_EQ(CountTrace(", the last moment watched"), 1u);
  Stop(second);
}

// 30,000 directories make the first walk long (seconds on inotify). A
// neighbour's script written in a directory it has watched already reaches
// a job while the walk still runs, and scripts written in the tree the walk
// has not reached yet reach one too.
void NothingLost::writtenDuringALongFirstWalk(API backend) {
  ASSERT_NO_FATAL_FAILURE(Run(kCustomer, "mkdir \"$SITE/big\" && cd \"$SITE/big\" && seq 1 30000 | xargs mkdir"));
  MakeNeighbour();
  testing_support::WriteAgentConfig(true, backend == API::Fanotify);
  Program daemon = Start();
  if (backend == API::Inotify) {
    WaitForTrace("inotify: watching for files in " + NeighbourSite(), 60s);
  } else {
    WaitForTrace("fanotify: watching ", 60s);
  }
  const std::string during = NeighbourSite() + "/during.php";
  const std::string late = Site() + "/big/15000/late.php";
  testing_support::WriteOwnedFile(late, kScript, kCustomer);
  ASSERT_NO_FATAL_FAILURE(ExpectJobFor(kNeighbour, during));
  if (backend == API::Inotify) {
    EXPECT_EQ(CountTrace("first walk done"), 0u) << "the walk is to run still: make it longer";
  }
  WaitForTrace("started realtime scanner with", 120s);
  ExpectEveryJob({during, late}, kPrompt);
  Stop(daemon);
}

// A first install has no stamp: what the sites hold already is not reported,
// what is written from the start on is.
void NothingLost::firstInstall(API backend) {
  testing_support::WriteOwnedFile(Site() + "/existing.php", kScript, kCustomer);
  PassTheMargin();
  Program daemon = StartOn(backend);
  ASSERT_NO_FATAL_FAILURE(ExpectJobFor(kCustomer, Site() + "/new.php"));
  EXPECT_FALSE(testing_support::JobFiles().contains(Site() + "/existing.php"));
  EXPECT_EQ(CountTrace("the first walk reports the files changed since this start only: no stamp"), 1u);
  Stop(daemon);
}

// A stamp older than catch_up.max_downtime: the host was unprotected too long
// for a burst of jobs to stand for a full scan, and the start reports what
// changes from now on only, saying so.
void NothingLost::stampOlderThanTheBound(API backend) {
  testing_support::WriteFile(std::string(config::ConfigPath), "catch_up:\n  max_downtime: 1m\n");
  ASSERT_TRUE(scanner::WriteWatchStamp(common::WallClock::now() - 5min));
  testing_support::WriteOwnedFile(Site() + "/while-away.php", kScript, kCustomer);
  PassTheMargin();
  Program daemon = StartOn(backend);
  ASSERT_NO_FATAL_FAILURE(ExpectJobFor(kCustomer, Site() + "/new.php"));
  EXPECT_FALSE(testing_support::JobFiles().contains(Site() + "/while-away.php"));
  EXPECT_EQ(CountTrace("is more than 1 min ago (catch_up.max_downtime)"), 1u);
  Stop(daemon);
}

// A customer makes directories by the hundred under a namespace limit of 400
// watches: past their share they are checked every 10 s instead of watched,
// and the neighbour's new directory and a new site are watched all the same.
void NothingLost::oneCustomerHoldsTheWatches(API) {
  MakeNeighbour();
  testing_support::WriteAgentConfig(true);
  Program daemon = StartInUserNamespace(USERNS_LAUNCHER_PATH, 400, kCustomer, 10);
  WaitForTrace("started realtime scanner with inotify", 60s);
  ASSERT_NO_FATAL_FAILURE(Run(kCustomer, "mkdir \"$SITE/many\" && cd \"$SITE/many\" && seq 1 600 | xargs mkdir"));
  WaitForTrace("of uid 1000 beyond its share of watches are checked every 10 s", kPrompt);

  ASSERT_NO_FATAL_FAILURE(Run(kNeighbour, "mkdir \"$NEIGHBOUR/new\""));
  ASSERT_NO_FATAL_FAILURE(ExpectJobFor(kNeighbour, NeighbourSite() + "/new/n.php"));
  const std::string newSite = home_ + "-newcomer/public_html";
  testing_support::MakeUserDirectories(newSite + "/sub", kNewcomer);
  ASSERT_NO_FATAL_FAILURE(ExpectJobFor(kNewcomer, newSite + "/sub/s.php"));
  // The customer's own directories past the share are checked instead.
  const std::string left = WaitForTrace("inotify: not watching " + Site() + "/many/");
  const std::string dir = left.substr(left.find(Site()), left.find(", checked") - left.find(Site()));
  ASSERT_NO_FATAL_FAILURE(ExpectJobFor(kCustomer, dir + "/c.php", 2 * watcher::kUnwatchedRetryPeriod + kPrompt));
  Stop(daemon);
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"FloodInTheSite", {API::Inotify, API::Fanotify}, &NothingLost::floodInTheSite},
      {"FloodOutsideEveryWatchedTree", {API::Inotify, API::Fanotify}, &NothingLost::floodOutsideEveryWatchedTree},
      {"WrittenWhileStopped", {API::Inotify, API::Fanotify}, &NothingLost::writtenWhileStopped},
      {"WrittenDuringALongFirstWalk", {API::Inotify, API::Fanotify}, &NothingLost::writtenDuringALongFirstWalk},
      {"FirstInstall", {API::Inotify, API::Fanotify}, &NothingLost::firstInstall},
      {"StampOlderThanTheBound", {API::Inotify, API::Fanotify}, &NothingLost::stampOlderThanTheBound},
      {"OneCustomerHoldsTheWatches", {API::Inotify}, &NothingLost::oneCustomerHoldsTheWatches},
  };
  return cases;
}

std::vector<std::pair<const Case*, API>> Params() {
  std::vector<std::pair<const Case*, API>> params;
  for (const Case& c : Cases()) {
    for (API backend : c.backends) params.emplace_back(&c, backend);
  }
  return params;
}

TEST_P(NothingLost, EveryScriptReachesAJobWithinAFlushOrTheCatchUp) {
  const auto& [c, backend] = GetParam();
  (this->*(c->run))(backend);
}

INSTANTIATE_TEST_SUITE_P(Losses, NothingLost, ::testing::ValuesIn(Params()), [](const auto& info) {
  return info.param.first->name + "_" + std::string(watcher::APIName(info.param.second));
});

}  // namespace
