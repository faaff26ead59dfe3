// The fanotify back-end under a writer of 100,000 files (1 KiB each, written
// by an unprivileged user across a tree of 1,000 directories), on the disk and
// on a tmpfs, side by side with fatrace watching the same mount and with no
// watcher at all. The back-end itself does the per-file work the scanner
// needs (a status query on the kernel's handle and a read of its first 50
// bytes); the consumer only counts the events.
//
// Measured per run: CPU of the watching side (this process's threads, or
// fatrace's process), events received and lost, and the writer's own CPU.
// Also the start time of the watcher on a tree of 50,000 directories.
//
// Runs as root in a private mount namespace of its own, so that the marks on
// the disk's mount see only this program's writers. Usage:
//   fanotify_bench [runs per file system, default 3] [disk|tmpfs|both, default both]
//                  [sides, default unwatched,velmo,fatrace] [work directory on the disk,
//                  default /var/tmp/velmo-fanotify-bench]
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/channel.h"
#include "kernmon/kernmon.h"
#include "patterns/matchers.h"
#include "watcher/fanotify_watcher.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTopDirs = 10;
constexpr int kSubDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr int kFiles = kTopDirs * kSubDirs * kFilesPerDir;
constexpr size_t kFileSize = 1024;
constexpr uid_t kWriterId = 65534;  // nobody / nogroup
// How long a watcher may stay silent after the writer is done before the
// events still missing count as lost.
constexpr auto kIdleLimit = 3s;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double cpuOf(const rusage& usage) { return seconds(usage.ru_utime) + seconds(usage.ru_stime); }

double selfCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpuOf(usage);
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "fanotify_bench: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

void check(bool ok, const std::string& what) {
  if (!ok) die(what);
}

// The files of one run, below root; the directories exist, owned by the writer.
struct Tree {
  std::string root;
  std::vector<std::string> files;
};

Tree makeTree(const std::string& root) {
  Tree tree{root, {}};
  tree.files.reserve(kFiles);
  check(::mkdir(root.c_str(), 0755) == 0, "mkdir " + root);
  check(::chown(root.c_str(), kWriterId, kWriterId) == 0, "chown " + root);
  for (int top = 0; top < kTopDirs; ++top) {
    const std::string topDir = fmt::format("{}/site{:02}", root, top);
    check(::mkdir(topDir.c_str(), 0755) == 0 && ::chown(topDir.c_str(), kWriterId, kWriterId) == 0, topDir);
    for (int sub = 0; sub < kSubDirs; ++sub) {
      const std::string dir = fmt::format("{}/dir{:03}", topDir, sub);
      check(::mkdir(dir.c_str(), 0755) == 0 && ::chown(dir.c_str(), kWriterId, kWriterId) == 0, dir);
      for (int file = 0; file < kFilesPerDir; ++file) tree.files.push_back(fmt::format("{}/file{:03}.php", dir, file));
    }
  }
  return tree;
}

void removeTree(const std::string& root) {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// Writes every file of the tree as the unprivileged user; gives the writer's CPU.
double runWriter(const Tree& tree) {
  static const std::string content(kFileSize, 'x');
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kWriterId) != 0 || ::setuid(kWriterId) != 0) _exit(2);
    for (const std::string& path : tree.files) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) _exit(3);
      if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) _exit(4);
      ::close(fd);
    }
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  check(::wait4(pid, &status, 0, &usage) == pid, "wait4 writer");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "fanotify_bench: writer failed with status {}\n", status);
    std::exit(1);
  }
  return cpuOf(usage);
}

// A count that the watching side raises and the driver waits on.
class Progress {
 public:
  void Add(int n) {
    std::lock_guard lock(mutex_);
    count_ += n;
    changed_.notify_all();
  }
  // Waits until the count reaches want, or stays unchanged for kIdleLimit.
  int WaitFor(int want) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const int seen = count_;
      if (changed_.wait_for(lock, kIdleLimit, [&] { return count_ >= want || count_ != seen; })) {
        if (count_ >= want) return count_;
        continue;
      }
      return count_;
    }
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

struct Run {
  double watcherCpu = 0;
  double writerCpu = 0;
  int received = 0;
  int overflows = 0;
};

Run unwatched(const Tree& tree) { return Run{0, runWriter(tree), 0, 0}; }

// The fanotify back-end with a consumer doing the scanner's per-file work.
Run velmo(const Tree& tree) {
  Run run;
  const double before = selfCpu();
  auto matcher = std::make_shared<const patterns::GlobTreeMatcher>(patterns::NewGlobTreeMatcher({tree.root + "/"}));
  auto created = watcher::NewFanotifyWatcher(matcher, {tree.root});
  if (!created) {
    fmt::print(stderr, "fanotify_bench: {}\n", created.error().Message());
    std::exit(1);
  }
  std::unique_ptr<watcher::FanotifyWatcher> fanotify = std::move(*created);
  if (auto started = fanotify->Start(); !started) {
    fmt::print(stderr, "fanotify_bench: {}\n", started.error().Message());
    std::exit(1);
  }
  Progress progress;
  std::atomic<int> overflows{0};
  std::jthread consumer([&] {
    common::Chan<watcher::FileEvent> events = fanotify->Events();
    common::Chan<common::Error> errors = fanotify->Errors();
    common::Select take;
    take.Recv(events,
              [&](std::optional<watcher::FileEvent> event) {
                if (!event) {
                  events = common::Chan<watcher::FileEvent>::Nil();
                  return;
                }
                progress.Add(1);
              })
        .Recv(errors, [&](std::optional<common::Error> err) {
          if (!err) {
            errors = common::Chan<common::Error>::Nil();
            return;
          }
          if (common::Is(*err, kernmon::ErrEventOverflow)) ++overflows;
        });
    while (!events.IsNil() || !errors.IsNil()) take.Wait();
  });
  run.writerCpu = runWriter(tree);
  run.received = progress.WaitFor(kFiles);
  run.watcherCpu = selfCpu() - before;
  (void)fanotify->Close();
  consumer.join();
  run.overflows = overflows.load();
  return run;
}

// Whether the process holds a fanotify descriptor with a mark.
bool hasFanotifyMark(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}/fdinfo", pid);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool marked = false;
  while (dirent* entry = ::readdir(listing)) {
    std::ifstream info(dir + "/" + entry->d_name);
    std::string line;
    while (std::getline(info, line)) marked = marked || line.starts_with("fanotify ");
  }
  ::closedir(listing);
  return marked;
}

// fatrace watching the tree's mount for writes, its output read from a pipe.
Run fatrace(const Tree& tree) {
  Run run;
  int output[2];
  check(::pipe2(output, O_CLOEXEC) == 0, "pipe");
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    if (::chdir(tree.root.c_str()) != 0 || ::dup2(output[1], STDOUT_FILENO) < 0) _exit(2);
    ::execlp("fatrace", "fatrace", "--current-mount", "--filter=W", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(output[1]);
  Progress progress;
  std::jthread reader([&] {
    // fatrace may print one file more than once; each counts once.
    std::unordered_set<std::string> seen;
    std::string pending;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<size_t>(n));
      int lines = 0;
      size_t start = 0;
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line = std::string_view(pending).substr(start, end - start);
        const size_t path = line.find(tree.root);
        if (path != std::string_view::npos && seen.emplace(line.substr(path)).second) ++lines;
      }
      pending.erase(0, start);
      if (lines > 0) progress.Add(lines);
    }
    ::close(output[0]);
  });
  // Ready once its mark is in place; it says nothing of its own.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!hasFanotifyMark(pid)) {
    if (std::chrono::steady_clock::now() > deadline) die("fatrace placed no mark within 10 s");
    std::this_thread::sleep_for(5ms);
  }
  run.writerCpu = runWriter(tree);
  progress.WaitFor(kFiles);
  ::kill(pid, SIGINT);
  int status = 0;
  rusage usage{};
  check(::wait4(pid, &status, 0, &usage) == pid, "wait4 fatrace");
  reader.join();
  run.watcherCpu = cpuOf(usage);
  run.received = progress.Count();
  return run;
}

// Wall time of creating and starting the watcher on a tree of 50,000 directories.
double startSeconds(const std::string& root, bool checkNamespaces) {
  auto matcher = std::make_shared<const patterns::GlobTreeMatcher>(patterns::NewGlobTreeMatcher({root + "/"}));
  const auto begin = std::chrono::steady_clock::now();
  auto created = watcher::NewFanotifyWatcher(matcher, {root});
  if (!created) die(created.error().Message());
  (*created)->EnableCheckNamespaces(checkNamespaces);
  if (auto started = (*created)->Start(); !started) die(started.error().Message());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  (void)(*created)->Close();
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void enterPrivateNamespace(const std::string& tmpfsDir) {
  check(::unshare(CLONE_NEWNS) == 0, "unshare");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
  std::filesystem::create_directories(tmpfsDir);
  check(::mount("tmpfs", tmpfsDir.c_str(), "tmpfs", 0, "mode=0755,size=1g,nr_inodes=400k") == 0, "mount tmpfs");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "both";
  const std::string chosenSides = argc > 3 ? argv[3] : "unwatched,velmo,fatrace";
  const std::string work = argc > 4 ? argv[4] : "/var/tmp/velmo-fanotify-bench";
  if (::geteuid() != 0) {
    fmt::print(stderr, "fanotify_bench: needs root\n");
    return 1;
  }
  removeTree(work);
  std::filesystem::create_directories(work + "/disk");
  enterPrivateNamespace(work + "/tmpfs");

  struct Side {
    std::string name;
    Run (*run)(const Tree&);
  };
  const std::vector<Side> sides = {{"unwatched", unwatched}, {"velmo", velmo}, {"fatrace", fatrace}};
  for (const std::string fs : {"disk", "tmpfs"}) {
    if (only != "both" && only != fs) continue;
    std::map<std::string, std::vector<Run>> results;
    for (int r = 0; r < runs; ++r) {
      for (const Side& side : sides) {
        if (chosenSides.find(side.name) == std::string::npos) continue;
        const Tree tree = makeTree(fmt::format("{}/{}/{}-{}", work, fs, side.name, r));
        ::sync();
        results[side.name].push_back(side.run(tree));
        const Run& run = results[side.name].back();
        fmt::print("{:5} run {} {:9}: watcher CPU {:5.2f} s, received {:6}, lost {:6}, overflows {}, writer CPU {:5.2f} s\n",
                   fs, r + 1, side.name, run.watcherCpu, run.received, side.name == "unwatched" ? 0 : kFiles - run.received,
                   run.overflows, run.writerCpu);
        std::fflush(stdout);
        removeTree(tree.root);
      }
    }
    auto medianOf = [&](const std::string& side, auto field) {
      std::vector<double> values;
      for (const Run& run : results[side]) values.push_back(field(run));
      return median(values);
    };
    const double baseWriter = medianOf("unwatched", [](const Run& r) { return r.writerCpu; });
    fmt::print("{:5} median of {} per {} files:\n", fs, runs, kFiles);
    for (const Side& side : sides) {
      if (results[side.name].empty() || results["unwatched"].empty()) continue;
      const double writer = medianOf(side.name, [](const Run& r) { return r.writerCpu; });
      int worstLost = 0;
      for (const Run& run : results[side.name]) worstLost = std::max(worstLost, side.name == "unwatched" ? 0 : kFiles - run.received);
      fmt::print("  {:9} watcher CPU {:5.2f} s | writer CPU {:5.2f} s ({:+.1f}% vs unwatched) | most lost in a run {}\n",
                 side.name, medianOf(side.name, [](const Run& r) { return r.watcherCpu; }), writer,
                 (writer / baseWriter - 1) * 100, worstLost);
    }
    std::fflush(stdout);
  }

  // On the tmpfs: the watcher walks nothing, so the file system does not matter, and the disk takes minutes to make the tree.
  const std::string startTree = work + "/tmpfs/start-tree";
  std::filesystem::create_directories(startTree);
  for (int top = 0; top < 50; ++top) {
    const std::string dir = fmt::format("{}/s{:02}", startTree, top);
    check(::mkdir(dir.c_str(), 0755) == 0, dir);
    for (int sub = 0; sub < 1000; ++sub) check(::mkdir(fmt::format("{}/d{:04}", dir, sub).c_str(), 0755) == 0, dir);
  }
  fmt::print("start on 50,000 directories: {:.3f} s own namespace, {:.3f} s with every mount namespace of the host\n",
             startSeconds(startTree, false), startSeconds(startTree, true));
  removeTree(work + "/disk");
  removeTree(startTree);
  ::umount2((work + "/tmpfs").c_str(), MNT_DETACH);
  return 0;
}
