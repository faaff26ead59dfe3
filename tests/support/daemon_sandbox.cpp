/*
 * Helpers for tests that run the daemon: writing configuration files and scanner path lists,
 * collecting the files named in job files, counting a process's descriptors and threads, and a
 * fixture that starts the daemon with a trace file and waits on that file's lines. SetUp puts an
 * inotify watch on the trace directory before any start. The waits therefore sleep in poll until
 * the trace changes instead of spinning. Each time they wake, they read the whole trace file again
 * and drain the inotify queue before the next poll.
 */
#include "support/daemon_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/text.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Splits on line ends and drops a final piece with no line end, so a line that is still being
// written is never matched. A missing file gives no lines.
std::vector<std::string> traceLines() {
  const std::string content =
      std::filesystem::exists(kDaemonTraceFile) ? TempDir::Read(kDaemonTraceFile) : std::string();
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  return lines;
}

size_t countEntries(const std::string& dir) {
  std::error_code ec;
  size_t count = 0;
  // An error, such as the process having exited, ends the count and keeps what was counted so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace

void WriteFile(const std::string& path, const std::string& content) {
  // Parent directories are created first, and O_TRUNC replaces any earlier content.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::write(fd.Get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// Unlike WriteFile, this creates no parent directories. The owner is set as both user and group
// through the open descriptor.
void WriteOwnedFile(const std::string& path, const std::string& content, uid_t owner) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::fchown(fd.Get(), owner, owner), 0);
  ASSERT_EQ(::write(fd.Get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

void WriteScannerLists(const std::string& watched) {
  WriteFile(kScannerListsDir + "/basedirs-list.txt", "");
  // The watched paths go only into this list; the other four lists exist but are empty.
  WriteFile(kScannerListsDir + "/watched/av-internal.txt", watched);
  WriteFile(kScannerListsDir + "/watched/av-admin.txt", "");
  WriteFile(kScannerListsDir + "/ignored/av-internal.txt", "");
  WriteFile(kScannerListsDir + "/ignored/av-admin.txt", "");
}

void WriteAgentConfig(bool scanning, bool fanotify) {
  // fmt prints the two flags as true or false.
  WriteFile(kAgentConfigFile, fmt::format("MALWARE_SCANNING:\n  enable_scan_inotify: {}\n  optimize_realtime_scan: {}\n",
                                          scanning, fanotify));
}

void MakeUserDirectories(const std::string& dir, uid_t owner) {
  std::filesystem::create_directories(dir);
  // Gives the directory and each ancestor to the owner, up to but not including /home, or up to
  // the root for a path outside /home.
  for (std::filesystem::path at = dir; at.has_parent_path() && at != "/home"; at = at.parent_path()) {
    ASSERT_EQ(::chown(at.c_str(), owner, owner), 0) << at;
  }
}

std::vector<std::string> JobNames() {
  std::vector<std::string> names;
  for (const std::string& name : TempDir::List(kJobDir)) {
    // Entries without the job suffix are skipped.
    if (name.ends_with(quarvel::jobSuffix)) names.push_back(name);
  }
  return names;
}

std::set<std::string> JobFiles() {
  std::set<std::string> files;
  for (const std::string& name : JobNames()) {
    std::string content = TempDir::Read(kJobDir + name);
    // Each job file must end in one line end, which is removed before parsing. A file that fails
    // to parse marks the test failed, and its Files are still merged.
    EXPECT_TRUE(content.ends_with('\n')) << name << " holds " << common::Quote(content);
    if (content.ends_with('\n')) content.pop_back();
    quarvel::Job job;
    common::Status parsed = job.UnmarshalJSON(content);
    EXPECT_TRUE(parsed) << name << ": " << (parsed ? "" : parsed.error().Message());
    files.insert(job.Files.begin(), job.Files.end());
  }
  return files;
}

ProcessCounts CountsOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // Descriptors and threads of the process, counted from its fd and task directories in /proc.
  return ProcessCounts{countEntries(proc + "/fd"), countEntries(proc + "/task")};
}

void DaemonSandbox::SetUp() {
  SandboxTest::SetUp();
  // A skipped sandbox sets up nothing more.
  if (IsSkipped()) return;
  std::filesystem::create_directories(kDaemonTraceDir);
  traceWatch_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(traceWatch_);
  // IN_CREATE wakes a wait when the trace file first appears and IN_MODIFY on each append; the
  // nonblocking descriptor lets the draining reads stop once the queue is empty.
  ASSERT_GE(::inotify_add_watch(traceWatch_.Get(), kDaemonTraceDir.c_str(), IN_MODIFY | IN_CREATE), 0);
}

Program DaemonSandbox::Start(std::vector<std::string> launcher) {
  std::vector<std::string> args = {"-trace", kDaemonTraceFile};
  std::string program = daemonPath_;
  if (!launcher.empty()) {
    program = launcher.front();
    launcher.erase(launcher.begin());
    launcher.push_back(daemonPath_);
    args.insert(args.begin(), launcher.begin(), launcher.end());
  }
  common::Result<Program> daemon = Program::Start(program, std::move(args));
  EXPECT_TRUE(daemon) << daemon.error().Message();
  return std::move(*daemon);
}

Program DaemonSandbox::StartInUserNamespace(const std::string& launcherPath, int watches, uid_t firstUser, int users) {
  // The directories the daemon writes to are given to this host user, which is passed to the
  // launcher first.
  constexpr uid_t kOuterRoot = 100000;
  // The namespace's root is an ordinary user on the host: it gets its own places.
  for (const std::string& dir : {std::string("/run"), kDaemonTraceDir, std::string("/var/lib/velmo-realtime-av"), kJobDir}) {
    std::filesystem::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), kOuterRoot, kOuterRoot), 0) << dir;
  }
  std::vector<std::string> launcher = {launcherPath, std::to_string(kOuterRoot), std::to_string(watches)};
  // The user range is passed only when users is positive.
  if (users > 0) launcher.insert(launcher.end(), {"--users", std::to_string(firstUser), std::to_string(users)});
  return Start(std::move(launcher));
}

std::string DaemonSandbox::WaitForTraceCount(std::string_view text, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t seen = 0;
    // Returns the count-th line that contains text, counting from the start of the file on each
    // pass.
    for (std::string& line : traceLines()) {
      if (line.find(text) != std::string::npos && ++seen == count) return std::move(line);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = traceWatch_.Get(), .events = POLLIN, .revents = 0};
    // At the deadline, or when poll fails or times out, this records a failure with the whole
    // trace and returns an empty string.
    if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << seen << " of " << count << " trace lines with " << common::Quote(text) << "; the log:\n"
                    << (std::filesystem::exists(kDaemonTraceFile) ? TempDir::Read(kDaemonTraceFile) : "");
      return "";
    }
    char events[4096];
    // Drains every queued event, so that the next poll blocks until the trace changes again.
    while (::read(traceWatch_.Get(), events, sizeof events) > 0) {
    }
  }
}

std::string DaemonSandbox::WaitForTrace(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForTraceCount(text, 1, timeout);
}

bool DaemonSandbox::WaitForJobs(const std::set<std::string>& paths, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::set<std::string> inJobs = JobFiles();
    if (std::includes(inJobs.begin(), inJobs.end(), paths.begin(), paths.end())) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Job files are not watched; a trace change or the end of the wait prompts the next look at
    // them.
    pollfd ready{.fd = traceWatch_.Get(), .events = POLLIN, .revents = 0};
    if (left <= 0ms) return false;
    // A poll timeout still goes round once more, so the jobs are checked one last time before the
    // deadline returns false.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;  // one last look
    char events[4096];
    while (::read(traceWatch_.Get(), events, sizeof events) > 0) {
    }
  }
}

size_t DaemonSandbox::CountTrace(std::string_view text) {
  size_t count = 0;
  // Counts the lines that hold text right now, without waiting.
  for (const std::string& line : traceLines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

void DaemonSandbox::ExpectCleanExit(Program& daemon) {
  // Waits up to 20 s. A clean exit is status 0 with the pid and lock files removed.
  common::Result<int> status = daemon.WaitForExit(20s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0) << daemon.Stderr();
  EXPECT_FALSE(std::filesystem::exists(kDaemonPidFile));
  EXPECT_FALSE(std::filesystem::exists(kDaemonLockFile));
}

}  // namespace testing_support
