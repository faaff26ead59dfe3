// The daemon velmo-realtime-av run inside the namespace sandbox with its real
// fixed paths: started with a trace log, the trace waited on line by line,
// its scanner path lists and agent configuration written, its jobs read back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "quarvel/job.h"
#include "support/namespace_sandbox.h"
#include "support/program.h"

namespace testing_support {

inline const std::string kDaemonPidFile = "/var/run/velmo-realtime-av.pid";
inline const std::string kDaemonLockFile = "/var/lib/velmo-realtime-av/cleanup.lock";
inline const std::string kDaemonTraceDir = "/run/velmo-test";
inline const std::string kDaemonTraceFile = kDaemonTraceDir + "/trace.log";
inline const std::string kScannerListsDir = "/etc/sysconfig/velmora/malware-filters-admin-conf/processed";
inline const std::string kAgentConfigFile = "/etc/sysconfig/velmora/velmora-merged.config";
inline const std::string kJobDir(quarvel::notifyDir);
inline const std::string kResidentSocket(quarvel::residentSocket);

// Creates the parent directories, then writes content (mode 0644).
void WriteFile(const std::string& path, const std::string& content);
// A file written and closed by owner: it exists with that owner before the
// write is closed, so the close-after-write already sees the final owner.
void WriteOwnedFile(const std::string& path, const std::string& content, uid_t owner);
// The scanner path lists: watched holds the internal watched list, the rest are empty.
void WriteScannerLists(const std::string& watched = "/home/*/public_html/\n");
// The agent configuration with scanning on or off, on inotify or fanotify.
void WriteAgentConfig(bool scanning, bool fanotify = false);
// Creates dir and every directory on the way from /home down to it, owned by owner.
void MakeUserDirectories(const std::string& dir, uid_t owner);

// The paths of the complete jobs in the job directory; a job that does not
// parse is a test failure.
std::set<std::string> JobFiles();
// The names in the job directory that are complete jobs.
std::vector<std::string> JobNames();

// Open descriptors and threads of a process, from /proc.
struct ProcessCounts {
  size_t fds = 0;
  size_t threads = 0;
};
ProcessCounts CountsOf(pid_t pid);

class DaemonSandbox : public SandboxTest {
 protected:
  explicit DaemonSandbox(std::string daemonPath) : daemonPath_(std::move(daemonPath)) {}
  void SetUp() override;

  // Starts the daemon with "-trace"; a launcher, when given, runs first and
  // is handed the daemon's command line (prlimit, for one).
  Program Start(std::vector<std::string> launcher = {});
  // Starts the daemon through userns-launcher (at launcherPath) as root of a
  // user namespace whose watch limit is watches, with the host's limit out
  // of its reach; the daemon's own places are given to that root. Customers
  // from firstUser (count of them) keep their ids there.
  Program StartInUserNamespace(const std::string& launcherPath, int watches, uid_t firstUser = 0, int users = 0);
  // The first trace line that contains text; waits for the file to grow
  // rather than polling it.
  std::string WaitForTrace(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until at least count trace lines contain text; the last of them.
  std::string WaitForTraceCount(std::string_view text, size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many trace lines contain text, now.
  static size_t CountTrace(std::string_view text);
  // Waits until every one of paths is in a complete job, looking again
  // whenever the trace grows; false when the time-out passes first (no
  // failure is recorded: the caller says what was missing).
  bool WaitForJobs(const std::set<std::string>& paths, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // A stop with status 0 that leaves neither the PID file nor the lock file.
  static void ExpectCleanExit(Program& daemon);

  const std::string& DaemonPath() const { return daemonPath_; }

 private:
  std::string daemonPath_;
  common::Fd traceWatch_;
};

}  // namespace testing_support
