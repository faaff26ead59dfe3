// The daemon end to end beside `inotifywait -m -r` and the floors of its
// per-file work (inotify_bare_loop's scan mode: a bare C reader that opens each
// written file, takes its status, reads its first 50 bytes, closes it and
// queries the path again, as the daemon must; and its scan-uring mode, which
// does the same for the files of each read together through io_uring, and
// its scan-uring-late mode, which queries the paths where the daemon does, at
// a flush once a second):
// velmo-realtime-av runs
// with its real fixed paths inside a private mount namespace (tmpfs over the
// system's own directories, as in the end-to-end tests), scanning on, the
// path lists watching /home/*/public_html/. The generated hosting tree under
// /home has --users users with --dirs directories each in public_html, each
// holding --existing small PHP files from before the start; a writer process
// running as a user (uid 1000) creates --files small PHP files round-robin
// across them. This program stands in for the resident
// scanner: it takes every job on each notification and stamps each path.
// The daemon runs three times: on inotify, on inotify with the plain way of
// inspecting files forced (IO_URING_DISABLED), then on fanotify.
//
//   daemon_bench [--users 500] [--dirs 100] [--files 100000] [--existing 0] [--fs disk,tmpfs]
//                [--flood 0] [--catch-ups 0] [--held 0]
//                [--disk-root /var/tmp/velmo-daemon-bench]
//                [--only inotify,inotify-plain,fanotify,inotifywait,bare,bare-uring,bare-uring-late]
//
// Figures per file system and watcher: the time from start until the tree is
// watched (wall, which includes the walk throttle's pauses, and CPU), peak
// RSS once watching and at the end, the watcher's CPU for the writes, the
// writer's CPU against a run with nothing watching made just before, the
// share of written files that reached the resident scanner (jobs) or
// inotifywait's output (which gets the daemon's kernel events), and
// the time from each file's close until then (median and 99th percentile).
// A kernel queue overflow is counted from the daemon's log. After the writes,
// --flood SECONDS has a customer flood the daemon with closes after writing
// (the flood's CPU, the daemon's until it is idle again, its RSS before and
// after), and --catch-ups N makes N overflows certain, 10 s apart (the daemon
// stopped while 400,000 closes go by), and times the catch-up walks of the
// whole tree that follow. --held 1 has the writer write one file of 1 GiB
// in a site in 64 KiB writes over 10 s (the jobs that name it meanwhile,
// the daemon's CPU and the writer's), then write 8 KiB at a time at full
// speed for 10 s to a file outside every watched tree on the same file
// system, as a database does (the daemon's CPU against the writer's).
// DAEMON_BENCH_DAEMON
// names another build of the daemon to run instead, to compare revisions.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarvel/job.h"
#include "scanner/watch_stamp.h"
#include "watcher/catch_up.h"
#include "support/namespace_sandbox.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uid_t kWriterId = 1000;
const std::string kListsDir = "/etc/sysconfig/velmora/malware-filters-admin-conf/processed";
const std::string kAgentConfig = "/etc/sysconfig/velmora/velmora-merged.config";

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void writeText(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

void writeDaemonInputs() {
  writeText(kListsDir + "/basedirs-list.txt", "");
  writeText(kListsDir + "/watched/av-internal.txt", "/home/*/public_html/\n");
  writeText(kListsDir + "/watched/av-admin.txt", "");
  writeText(kListsDir + "/ignored/av-internal.txt", "");
  writeText(kListsDir + "/ignored/av-admin.txt", "");
}

// Scanning on, on the back-end named ("inotify" or "fanotify").
void writeAgentConfig(std::string_view backend) {
  writeText(kAgentConfig, std::string("MALWARE_SCANNING:\n  enable_scan_inotify: true\n  optimize_realtime_scan: ") +
                              (backend == "fanotify" ? "true" : "false") + "\n");
}

// ---- the tree ----

struct Tree {
  std::vector<std::string> dirs;  // every directory of the sites, where the writer writes
};

// /home/userNNNNN/public_html with dirs directories in all: public_html itself,
// then groups of one directory with ten below it, each holding existing
// small PHP files made before any watcher starts. Owned by the writer.
Tree makeTree(size_t users, size_t dirsPerUser, size_t existing) {
  Tree tree;
  auto addDir = [&](const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 || ::chown(dir.c_str(), kWriterId, kWriterId) != 0) {
      std::perror(dir.c_str());
      std::exit(1);
    }
  };
  for (size_t u = 0; u < users; ++u) {
    char user[32];
    std::snprintf(user, sizeof user, "/home/user%05zu", u);
    const std::string home = user;
    addDir(home);
    addDir(home + "/public_html");
    tree.dirs.push_back(home + "/public_html");
    for (size_t group = 0; tree.dirs.size() < (u + 1) * dirsPerUser; ++group) {
      const std::string top = home + "/public_html/g" + std::to_string(group);
      addDir(top);
      tree.dirs.push_back(top);
      for (int below = 0; below < 10 && tree.dirs.size() < (u + 1) * dirsPerUser; ++below) {
        const std::string dir = top + "/d" + std::to_string(below);
        addDir(dir);
        tree.dirs.push_back(dir);
      }
    }
  }
  for (const std::string& dir : tree.dirs) {
    for (size_t i = 0; i < existing; ++i) {
      const std::string file = dir + "/e" + std::to_string(i) + ".php";
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "<?php echo 1;\n", 14) != 14 || ::fchown(fd, kWriterId, kWriterId) != 0) {
        std::perror(file.c_str());
        std::exit(1);
      }
      ::close(fd);
    }
  }
  ::sync();
  return tree;
}

// ---- stamps shared with the writer process ----

// One close time and one arrival time per file, in steady-clock nanoseconds
// (CLOCK_MONOTONIC, the same in every process); 0 until set.
class Stamps {
 public:
  explicit Stamps(size_t files) : files_(files) {
    void* map = ::mmap(nullptr, 2 * files * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::exit(1);
    closed_ = static_cast<int64_t*>(map);
    arrived_ = closed_ + files;
  }
  ~Stamps() { ::munmap(closed_, 2 * files_ * sizeof(int64_t)); }
  void Reset() {
    std::memset(closed_, 0, 2 * files_ * sizeof(int64_t));
    arrivedCount_ = 0;
  }
  void Closed(size_t i) { closed_[i] = nowNs(); }
  // Called from one consumer thread at a time, while Latency may read.
  void Arrived(size_t i) {
    if (i >= files_) return;
    std::atomic_ref<int64_t> arrived(arrived_[i]);
    if (arrived.load(std::memory_order_relaxed) == 0) {
      arrived.store(nowNs(), std::memory_order_relaxed);
      arrivedCount_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  size_t ArrivedCount() const { return arrivedCount_.load(std::memory_order_relaxed); }
  // Median and 99th percentile of arrival minus close, in seconds.
  std::pair<double, double> Latency() const {
    std::vector<int64_t> delays;
    for (size_t i = 0; i < files_; ++i) {
      const int64_t arrived = std::atomic_ref<int64_t>(arrived_[i]).load(std::memory_order_relaxed);
      if (arrived != 0 && closed_[i] != 0) delays.push_back(arrived - closed_[i]);
    }
    if (delays.empty()) return {0, 0};
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) { return static_cast<double>(delays[static_cast<size_t>(q * (delays.size() - 1))]) / 1e9; };
    return {at(0.5), at(0.99)};
  }

 private:
  size_t files_;
  int64_t* closed_;
  int64_t* arrived_;
  std::atomic<size_t> arrivedCount_{0};
};

// The index of a written file from its name ".../w<run>_<index>.php".
std::optional<size_t> fileIndex(std::string_view path) {
  const size_t underscore = path.rfind('_');
  const size_t dot = path.rfind(".php");
  if (underscore == std::string_view::npos || dot == std::string_view::npos || dot < underscore) return std::nullopt;
  size_t index = 0;
  for (char c : path.substr(underscore + 1, dot - underscore - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index;
}

// ---- the writer ----

struct Usage {
  double cpu = 0;
  double wall = 0;
};

// Waits for the child pid, started at began, and gives its CPU time and the
// wall time since began.
Usage reap(pid_t pid, Clock::time_point began, const char* what) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed: status %d\n", what, status);
  Usage result;
  result.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.wall = std::chrono::duration<double>(Clock::now() - began).count();
  return result;
}

std::string writtenName(const Tree& tree, int run, size_t i) {
  return tree.dirs[i % tree.dirs.size()] + "/w" + std::to_string(run) + "_" + std::to_string(i) + ".php";
}

// Creates the files as the writer user, stamping each close.
Usage runWriter(const Tree& tree, size_t files, int run, Stamps& stamps) {
  std::vector<std::string> paths;
  paths.reserve(files);
  for (size_t i = 0; i < files; ++i) paths.push_back(writtenName(tree, run, i));
  const auto began = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kWriterId) != 0 || ::setuid(kWriterId) != 0) _exit(2);
    static const char content[] = "<?php echo 'hello from a small site'; ?>\n";
    for (size_t i = 0; i < files; ++i) {
      const int fd = ::open(paths[i].c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, content, sizeof content - 1) != static_cast<ssize_t>(sizeof content - 1)) _exit(1);
      ::close(fd);
      stamps.Closed(i);
    }
    _exit(0);
  }
  return reap(pid, began, "writer");
}

void removeWritten(const Tree& tree, size_t files, int run) {
  for (size_t i = 0; i < files; ++i) ::unlink(writtenName(tree, run, i).c_str());
}

// A customer's flood, as the writer user: opens floodFiles empty files in dir
// for writing and closes them again, round and round, for seconds or for
// closes in all (whichever is given), as fast as one process can.
constexpr size_t kFloodFiles = 20000;
Usage runFlood(const std::string& dir, double seconds, size_t closes) {
  const auto began = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kWriterId) != 0 || ::setuid(kWriterId) != 0) _exit(2);
    std::vector<std::string> paths;
    for (size_t i = 0; i < kFloodFiles; ++i) {
      paths.push_back(dir + "/flood" + std::to_string(i));
      const int fd = ::open(paths.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) _exit(1);
      ::close(fd);
    }
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (size_t i = 0; closes > 0 ? i < closes : (i % 1000 != 0 || Clock::now() < end); ++i) {
      const int fd = ::open(paths[i % kFloodFiles].c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) _exit(1);
      ::close(fd);
    }
    _exit(0);
  }
  return reap(pid, began, "flood");
}

// The writer user writing path: bytes in all, chunk bytes at a time at the
// offsets one after the other (wrapping at bytes), the file held open
// throughout; for seconds at full speed when paced is false, else the bytes
// spread evenly over seconds, as an upload comes. The first bytes are a
// script's.
Usage runChunkWriter(const std::string& path, size_t bytes, size_t chunk, double seconds, bool paced) {
  const auto began = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kWriterId) != 0 || ::setuid(kWriterId) != 0) _exit(2);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) _exit(1);
    std::string data(chunk, 'x');
    data.replace(0, 6, "<?php ");
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    for (size_t written = 0; paced ? written < bytes : Clock::now() < end; written += chunk) {
      if (::pwrite(fd, data.data(), chunk, static_cast<off_t>(written % bytes)) != static_cast<ssize_t>(chunk)) _exit(1);
      if (paced) std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds * written / bytes));
    }
    _exit(0);
  }
  return reap(pid, began, "chunk writer");
}

void removeFlood(const std::string& dir) {
  for (size_t i = 0; i < kFloodFiles; ++i) ::unlink((dir + "/flood" + std::to_string(i)).c_str());
}

// ---- measuring processes ----

// CPU time of every thread of a live process, in seconds (scheduler statistics, ns).
double processCpu(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (stat >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// The resident set in MB: its peak (VmHWM) or as it is (VmRSS).
double rssMb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
  }
  return 0;
}
double peakRssMb(pid_t pid) { return rssMb(pid, "VmHWM:"); }

// Waits until the process has used less than 10 ms of CPU in a second, at most limit.
void waitUntilIdle(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  for (double before = processCpu(pid); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = processCpu(pid);
    if (now - before < 0.01) return;
    before = now;
  }
}

// A watcher process whose standard output and error are read line by line by
// a thread of ours: each stdout line goes to onLine, and every line is kept
// for WaitFor. Killed and reaped when it goes away.
class Spawned {
 public:
  Spawned(std::vector<std::string> argv, std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      std::perror(args[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::jthread([this, out = out[0], err = err[0]] { read(out, err); });
  }
  ~Spawned() {
    Stop();
    reader_.join();
  }
  pid_t Pid() const { return pid_; }

  // Ends the process with SIGTERM and reaps it; its exit status.
  int Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

  bool WaitFor(const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos || ended_; }) &&
           text_.find(text) != std::string::npos;
  }
  std::string LastLineWith(const std::string& text) {
    std::lock_guard lock(mutex_);
    const size_t at = text_.rfind(text);
    if (at == std::string::npos) return "";
    const size_t start = text_.rfind('\n', at);
    return text_.substr(start == std::string::npos ? 0 : start + 1, text_.find('\n', at) - (start + 1));
  }
  size_t CountOf(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++count;
    return count;
  }

 private:
  void read(int out, int err) {
    std::string partial[2];
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[1 << 16];
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
      for (int k = 0; k < 2; ++k) {
        if (fds[k].revents == 0) continue;
        const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[k].fd);
          fds[k].fd = -1;
          --open;
          continue;
        }
        partial[k].append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = partial[k].find('\n', start)) != std::string::npos; start = end + 1) {
          const std::string_view line(partial[k].data() + start, end - start);
          if (k == 0) onLine_(line);
          // inotifywait's event lines are many and needed only by onLine.
          if (k == 1 || !line.starts_with("/home/")) {
            std::lock_guard lock(mutex_);
            text_.append(line).push_back('\n');
            changed_.notify_all();
          }
        }
        partial[k].erase(0, start);
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::function<void(std::string_view)> onLine_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::jthread reader_;
};

// ---- the resident scanner's stand-in ----

// Binds the resident scanner's socket; on every notification takes all
// complete jobs, stamps their paths and deletes them.
class ResidentStandIn {
 public:
  explicit ResidentStandIn(Stamps& stamps) : stamps_(stamps) {
    const std::string path(quarvel::residentSocket);
    fs::create_directories(fs::path(path).parent_path());
    ::unlink(path.c_str());
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("bind the resident scanner's socket");
      std::exit(1);
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::exit(1);
    thread_ = std::jthread([this] { run(); });
  }
  ~ResidentStandIn() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(socket_);
    ::unlink(std::string(quarvel::residentSocket).c_str());
  }
  size_t Jobs() const { return jobs_.load(); }
  // How many times jobs named a file that is not one of the written files.
  size_t OthersNamed() const { return others_.load(); }

 private:
  void run() {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0 && fds[1].revents == 0) {
      char datagram[16];
      while (::recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
      }
      takeJobs();
    }
  }
  void takeJobs() {
    const std::string dir(quarvel::notifyDir);
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    while (dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (!name.ends_with(quarvel::jobSuffix)) continue;
      const std::string path = dir + std::string(name);
      std::ifstream in(path);
      std::stringstream content;
      content << in.rdbuf();
      std::string text = content.str();
      if (!text.empty() && text.back() == '\n') text.pop_back();
      quarvel::Job job;
      if (job.UnmarshalJSON(text)) {
        for (const std::string& file : job.Files) {
          if (std::optional<size_t> index = fileIndex(file)) {
            stamps_.Arrived(*index);
          } else {
            others_.fetch_add(1);
          }
        }
      }
      ::unlink(path.c_str());
      jobs_.fetch_add(1);
    }
    ::closedir(listing);
  }

  Stamps& stamps_;
  std::atomic<size_t> others_{0};  // files named that are no written file's
  int socket_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<size_t> jobs_{0};
  std::jthread thread_;
};

// ---- one run ----

struct Figures {
  double setupWall = 0, setupCpu = 0, rssWatching = 0, rssEnd = 0, eventsCpu = 0;
  Usage writer;
  size_t arrived = 0, overflows = 0;
  std::pair<double, double> latency;
};

// After the writer: until every file has arrived, or nothing more for 3 s
// (the daemon hands its paths on once a second).
void waitForArrivals(const Stamps& stamps, size_t files) {
  size_t last = stamps.ArrivedCount();
  auto lastProgress = Clock::now();
  while (stamps.ArrivedCount() < files && Clock::now() - lastProgress < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (const size_t now = stamps.ArrivedCount(); now != last) {
      last = now;
      lastProgress = Clock::now();
    }
  }
}

std::optional<Figures> measure(Spawned& watcher, const std::string& readyText, Clock::time_point began,
                               const Tree& tree, size_t files, int run, Stamps& stamps) {
  if (!watcher.WaitFor(readyText, std::chrono::seconds(600))) return std::nullopt;
  Figures figures;
  figures.setupWall = std::chrono::duration<double>(Clock::now() - began).count();
  figures.setupCpu = processCpu(watcher.Pid());
  figures.rssWatching = peakRssMb(watcher.Pid());
  figures.writer = runWriter(tree, files, run, stamps);
  waitForArrivals(stamps, files);
  figures.eventsCpu = processCpu(watcher.Pid()) - figures.setupCpu;
  figures.rssEnd = peakRssMb(watcher.Pid());
  figures.arrived = stamps.ArrivedCount();
  figures.latency = stamps.Latency();
  return figures;
}

// A customer's flood while the daemon runs: the flood's CPU and the daemon's
// from the flood's start until it is idle again, its RSS before and after,
// and the overflows and catch-ups it logged meanwhile.
void measureFlood(Spawned& daemon, const std::string& dir, double seconds) {
  const size_t overflows = daemon.CountOf("queue overflow");
  const size_t catchUps = daemon.CountOf("catch-up after a queue overflow");
  const double rssBefore = rssMb(daemon.Pid(), "VmRSS:");
  const double cpuBefore = processCpu(daemon.Pid());
  const Usage flood = runFlood(dir, seconds, 0);
  waitUntilIdle(daemon.Pid(), std::chrono::seconds(180));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("    flood of %.1f s: its own CPU %.2f s; daemon CPU %.2f s; RSS %.1f MB before, %.1f MB after (peak "
              "%.1f MB); %zu overflows, %zu catch-ups\n",
              flood.wall, flood.cpu, processCpu(daemon.Pid()) - cpuBefore, rssBefore, rssMb(daemon.Pid(), "VmRSS:"),
              peakRssMb(daemon.Pid()), daemon.CountOf("queue overflow") - overflows,
              daemon.CountOf("catch-up after a queue overflow") - catchUps);
  removeFlood(dir);
}

// A file held open while it is written, and a database's writes outside
// every watched tree, while the daemon runs.
void measureHeld(Spawned& daemon, const ResidentStandIn& resident, const std::string& dir) {
  constexpr size_t kGiB = size_t{1} << 30;
  const std::string big = dir + "/held-big.php";
  const size_t named = resident.OthersNamed();
  double cpuBefore = processCpu(daemon.Pid());
  const Usage writer = runChunkWriter(big, kGiB, 64 * 1024, 10, true);
  const double daemonCpu = processCpu(daemon.Pid()) - cpuBefore;
  const size_t namedWhileWritten = resident.OthersNamed() - named;
  std::printf("    1 GiB held open and written in 64 KiB writes in %.1f s: jobs named it %zu times meanwhile; daemon "
              "CPU %.2f s, the writer's %.2f s\n",
              writer.wall, namedWhileWritten, daemonCpu, writer.cpu);
  ::unlink(big.c_str());
  const std::string outside = "/home/velmo-bench-database";
  fs::create_directories(outside);
  if (::chown(outside.c_str(), kWriterId, kWriterId) != 0) std::perror("chown the database's directory");
  waitUntilIdle(daemon.Pid(), std::chrono::seconds(30));
  cpuBefore = processCpu(daemon.Pid());
  const Usage database = runChunkWriter(outside + "/ibdata1", 64 << 20, 8 * 1024, 10, false);
  const double outsideCpu = processCpu(daemon.Pid()) - cpuBefore;
  std::printf("    8 KiB writes outside every watched tree for %.0f s: daemon CPU %.3f s, the writer's %.2f s (%.1f%%)\n",
              database.wall, outsideCpu, database.cpu, 100 * outsideCpu / database.cpu);
  fs::remove_all(outside);
}

// Overflows made certain, times of them 10 s apart: the daemon is stopped
// while a flood of closes longer than its queues goes by, then goes on. The
// catch-ups they owe (spaced by the daemon), each one's own line, and the
// daemon's and the floods' CPU from the first flood until the daemon is idle
// after the last catch-up.
void measureCatchUps(Spawned& daemon, const std::string& dir, int times) {
  const std::string line = "catch-up after a queue overflow";
  const size_t catchUps = daemon.CountOf(line);
  const double cpuBefore = processCpu(daemon.Pid());
  const auto began = Clock::now();
  double floods = 0;
  for (int k = 0; k < times; ++k) {
    const auto next = began + k * std::chrono::seconds(10);
    std::this_thread::sleep_until(next);
    ::kill(daemon.Pid(), SIGSTOP);
    floods += runFlood(dir, 0, 400000).cpu;
    ::kill(daemon.Pid(), SIGCONT);
  }
  // The last catch-up owed waits for its spacing: until none has ended for
  // longer than that (a catch-up walk of the tree takes seconds), the daemon idle.
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  size_t ended = daemon.CountOf(line);
  for (auto lastEnd = Clock::now(); Clock::now() - lastEnd < std::chrono::seconds(30) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (const size_t now = daemon.CountOf(line); now != ended) {
      ended = now;
      lastEnd = Clock::now();
    }
  }
  waitUntilIdle(daemon.Pid(), std::chrono::seconds(60));
  std::printf("    %d overflow%s 10 s apart over %.0f s: %zu catch-ups; daemon CPU %.2f s, the floods' %.2f s\n", times,
              times == 1 ? "" : "s", std::chrono::duration<double>(Clock::now() - began).count(),
              daemon.CountOf(line) - catchUps, processCpu(daemon.Pid()) - cpuBefore, floods);
  std::printf("      last: %s\n", daemon.LastLineWith(line).c_str());
  removeFlood(dir);
}

void print(const char* name, const std::optional<Figures>& f, const Usage& baseline, size_t files) {
  if (!f) {
    std::printf("  %-20s did not get ready\n", name);
    return;
  }
  std::printf(
      "  %-20s %7.2f s %7.2f s %6.1f / %5.1f MB %8.2f s %7.2f s (%+5.1f%%) %6.2f%% %7.3f s %7.3f s%s\n", name,
      f->setupWall, f->setupCpu, f->rssWatching, f->rssEnd, f->eventsCpu, f->writer.cpu,
      100.0 * (f->writer.cpu - baseline.cpu) / baseline.cpu, 100.0 * static_cast<double>(f->arrived) / files,
      f->latency.first, f->latency.second,
      f->overflows > 0 ? (" queue overflows " + std::to_string(f->overflows)).c_str() : "");
  std::fflush(stdout);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  size_t users = 500, dirsPerUser = 100, files = 100000, existing = 0;
  double floodSeconds = 0;
  bool held = false;
  int catchUps = 0;
  std::vector<std::string> fileSystems{"disk", "tmpfs"};
  std::string diskRoot = "/var/tmp/velmo-daemon-bench";
  std::vector<std::string> only;
  const auto wanted = [&](std::string_view run) { return only.empty() || std::ranges::find(only, run) != only.end(); };
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--users") {
      users = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--dirs") {
      dirsPerUser = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--files") {
      files = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--existing") {
      existing = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--flood") {
      floodSeconds = std::strtod(argv[i + 1], nullptr);
    } else if (option == "--held") {
      held = std::atoi(argv[i + 1]) != 0;
    } else if (option == "--catch-ups") {
      catchUps = std::atoi(argv[i + 1]);
    } else if (option == "--fs") {
      fileSystems = split(argv[i + 1]);
    } else if (option == "--disk-root") {
      diskRoot = argv[i + 1];
    } else if (option == "--only") {
      only = split(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // Another build of the daemon in its place, to compare revisions side by side.
  const char* otherDaemon = std::getenv("DAEMON_BENCH_DAEMON");
  const std::string daemonPath = otherDaemon != nullptr && *otherDaemon != '\0' ? otherDaemon : DAEMON_PATH;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "daemon_bench: must run as root (it needs a private mount namespace)\n");
    return 1;
  }
  if (common::Status entered = testing_support::EnterNamespaceSandbox(); !entered) {
    std::fprintf(stderr, "daemon_bench: %s\n", entered.error().Message().c_str());
    return 1;
  }
  writeDaemonInputs();
  Stamps stamps(files);
  int run = 0;

  for (const std::string& fsName : fileSystems) {
    // The sandbox's /home is a tmpfs; on disk a directory is bound over it.
    if (fsName == "disk") {
      fs::remove_all(diskRoot);
      fs::create_directories(diskRoot);
      if (::mount(diskRoot.c_str(), "/home", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("bind the disk directory over /home");
        return 1;
      }
    }
    const auto treeBegan = Clock::now();
    const Tree tree = makeTree(users, dirsPerUser, existing);
    // Files from before a start that were changed just before it count as
    // changed after it (the margin for coarse time stamps): the existing
    // files are made older than that.
    if (existing > 0) std::this_thread::sleep_for(watcher::kTimestampMargin + std::chrono::seconds(1));
    std::printf("%s: %zu users, %zu site directories with %zu files each, tree made in %.1f s; %zu files of 42 bytes "
                "written by uid %u\n",
                fsName.c_str(), users, tree.dirs.size(), existing,
                std::chrono::duration<double>(Clock::now() - treeBegan).count(), files, kWriterId);
    std::printf("  %-20s %9s %9s %17s %10s %21s %7s %9s %9s\n", "watcher", "watched", "set-up", "peak RSS",
                "events", "writer CPU", "reached", "median", "p99");
    std::printf("  %-20s %9s %9s %17s %10s %21s %7s %9s %9s\n", "", "after", "CPU", "watching / end", "CPU",
                "(vs unwatched)", "", "latency", "latency");

    // The writer's CPU varies from run to run on a shared machine: each
    // watcher is compared with an unwatched run made just before it.
    const auto unwatchedRun = [&] {
      stamps.Reset();
      const Usage usage = runWriter(tree, files, ++run, stamps);
      removeWritten(tree, files, run);
      std::printf("  %-20s %49s %7.2f s\n", "(nothing watching)", "", usage.cpu);
      return usage;
    };

    const struct {
      const char* run;
      const char* backend;
      const char* name;
    } daemonRuns[] = {
        {"inotify", "inotify", "velmo-realtime-av"},
        {"inotify-plain", "inotify", "  plain inspection"},
        {"fanotify", "fanotify", "  on fanotify"},
    };
    for (const auto& daemonRun : daemonRuns) {
      if (!wanted(daemonRun.run)) continue;
      const char* backend = daemonRun.backend;
      const bool plain = daemonRun.run == std::string_view("inotify-plain");
      writeAgentConfig(backend);
      const Usage baseline = unwatchedRun();
      stamps.Reset();
      ResidentStandIn resident(stamps);
      // Every run is a first start: no stamp of the last moment watched.
      fs::remove(scanner::kWatchStampPath);
      const auto began = Clock::now();
      if (plain) ::setenv("IO_URING_DISABLED", "1", 1);
      Spawned daemon({daemonPath}, [](std::string_view) {});
      ::unsetenv("IO_URING_DISABLED");
      std::optional<Figures> figures = measure(daemon, std::string("started realtime scanner with ") + backend, began,
                                               tree, files, ++run, stamps);
      if (figures) figures->overflows = daemon.CountOf("queue overflow");
      print(daemonRun.name, figures, baseline, files);
      if (figures && floodSeconds > 0) measureFlood(daemon, tree.dirs.front(), floodSeconds);
      if (figures && held) measureHeld(daemon, resident, tree.dirs.front());
      if (figures && catchUps > 0) measureCatchUps(daemon, tree.dirs.front(), catchUps);
      daemon.Stop();
      removeWritten(tree, files, run);
      // The jobs of files that arrived after the wait.
      fs::remove_all(quarvel::notifyDir);
      fs::create_directories(quarvel::notifyDir);
    }
    if (wanted("inotifywait")) {
      const Usage baseline = unwatchedRun();
      stamps.Reset();
      const auto began = Clock::now();
      // The daemon's mask, so that both receive the same kernel events; a
      // file arrives with its close after writing.
      Spawned inotifywait({"inotifywait", "-m", "-r", "-e", "close_write", "-e", "moved_to", "-e", "create",
                           "--format", "%e %w%f", "/home"},
                          [&](std::string_view line) {
                            if (!line.starts_with("CLOSE_WRITE")) return;
                            if (std::optional<size_t> index = fileIndex(line)) stamps.Arrived(*index);
                          });
      std::optional<Figures> figures = measure(inotifywait, "Watches established", began, tree, files, ++run, stamps);
      inotifywait.Stop();
      print("inotifywait -m -r", figures, baseline, files);
      removeWritten(tree, files, run);
    }
    const struct {
      const char* run;
      const char* mode;
      const char* name;
    } floors[] = {
        {"bare", "scan", "bare C, per-file work"},
        {"bare-uring", "scan-uring", "  through io_uring"},
        {"bare-uring-late", "scan-uring-late", "  status at flush"},
    };
    for (const auto& floor : floors) {
      if (!wanted(floor.run)) continue;
      const Usage baseline = unwatchedRun();
      stamps.Reset();
      const auto began = Clock::now();
      Spawned bare({BARE_LOOP_PATH, "/home", floor.mode}, [&](std::string_view line) {
        if (std::optional<size_t> index = fileIndex(line)) stamps.Arrived(*index);
      });
      std::optional<Figures> figures = measure(bare, "ready", began, tree, files, ++run, stamps);
      bare.Stop();
      print(floor.name, figures, baseline, files);
      removeWritten(tree, files, run);
    }
    if (fsName == "disk") {
      ::umount2("/home", MNT_DETACH);
      fs::remove_all(diskRoot);
    } else {
      for (const auto& entry : fs::directory_iterator("/home")) fs::remove_all(entry.path());
    }
  }
  return 0;
}
