// The inotify watcher beside `inotifywait -m -r` and a bare C loop, on the
// same generated hosting trees (/home/userNNNNN/public_html/... below a
// benchmark root, three files in every directory), on tmpfs and on the disk.
//
//   inotify_bench [--dirs 10000,50000] [--files 100000] [--fs tmpfs,disk]
//                 [--tmpfs-root /dev/shm/velmo-inotify-bench]
//                 [--disk-root /var/tmp/velmo-inotify-bench]
//
// Set-up: CPU seconds of the start walk (throttle weight 0) and peak RSS once
// the tree is watched. Events: a writer process writes --files files of 1 KiB
// across the watched directories; the watcher's CPU seconds for them, the files
// it reported, and the writer's CPU beside a run with nothing watching. The
// watcher opens each written file, takes its status, reads its first 50 bytes
// and closes it, so its fair floor is the bare reader that does the same
// per-file work ("bare C, batched+open"); inotifywait only prints names.
//
// Every watcher runs as its own process (this program in its "watch" mode,
// inotify_bare_loop, inotifywait), measured from /proc; the writer is a forked
// child measured with wait4. Child mode: inotify_bench watch ROOT WEIGHT.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "kernmon/kernmon.h"
#include "watcher/inotify_watcher.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- the watcher under test, as its own process ----

// The hosting layout: every public_html tree is watched; the way to it
// (root, root/home, root/home/userN) is watched for directories only.
class HostingMatcher : public patterns::Matcher {
 public:
  explicit HostingMatcher(std::string root) : home_(std::move(root) + "/home") {}
  patterns::MatchResult MatchDirectory(std::string_view path) const override {
    if (!path.starts_with(home_)) {
      return std::string_view(home_).starts_with(path) ? patterns::MatchResult::PartialMatch
                                                       : patterns::MatchResult::NoMatch;
    }
    std::string_view rest = path.substr(home_.size());
    if (rest.empty()) return patterns::MatchResult::PartialMatch;
    const size_t user = rest.find('/', 1);
    if (user == std::string_view::npos) return patterns::MatchResult::PartialMatch;
    rest = rest.substr(user);
    if (rest == "/public_html" || rest.starts_with("/public_html/")) return patterns::MatchResult::Match;
    return patterns::MatchResult::NoMatch;
  }
  bool MatchFile(std::string_view path) const override {
    return path.starts_with(home_) && path.find("/public_html/") != std::string_view::npos;
  }

 private:
  std::string home_;
};

int runWatcher(const std::string& root, uint64_t weight) {
  auto created = watcher::NewInotifyWatcher(root, std::make_shared<HostingMatcher>(root), weight);
  if (!created) {
    std::cerr << "NewInotifyWatcher: " << created.error().Message() << "\n";
    return 1;
  }
  std::unique_ptr<watcher::InotifyWatcher> w = std::move(*created);
  if (auto st = w->Start(); !st) {
    std::cerr << "Start: " << st.error().Message() << "\n";
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // The consumer takes every event at once, as the scanner does.
  std::atomic<uint64_t> events{0}, overflows{0};
  std::jthread consumer([&] {
    auto eventsChan = w->Events();
    auto errorsChan = w->Errors();
    common::Select take;
    take.Recv(eventsChan,
              [&](std::optional<watcher::FileEvent> event) {
                if (event) {
                  events.fetch_add(1, std::memory_order_relaxed);
                } else {
                  eventsChan = common::Chan<watcher::FileEvent>::Nil();
                }
              })
        .Recv(errorsChan, [&](std::optional<common::Error> err) {
          if (!err) {
            errorsChan = common::Chan<common::Error>::Nil();
          } else if (common::Is(*err, kernmon::ErrEventOverflow)) {
            overflows.fetch_add(1, std::memory_order_relaxed);
          } else {
            std::cerr << "watcher error: " << err->Message() << "\n";
          }
        });
    while (!eventsChan.IsNil() || !errorsChan.IsNil()) take.Wait();
  });
  for (std::string line; std::getline(std::cin, line);) {
    std::printf("events=%llu overflows=%llu\n", static_cast<unsigned long long>(events.load()),
                static_cast<unsigned long long>(overflows.load()));
    std::fflush(stdout);
  }
  return w->Close() ? 0 : 1;
}

// ---- the tree ----

struct Tree {
  std::string root;
  std::vector<std::string> fileDirs;  // the watched directories, where the writer writes
  size_t dirs = 0;
};

// users × (home dir, public_html, 6 directories, 42 below them) = 50 directories
// per user, three small files in each.
Tree makeTree(const std::string& root, size_t dirs) {
  Tree tree{root, {}, 0};
  fs::remove_all(root);
  fs::create_directories(root + "/home");
  const std::string content(200, 'x');
  auto addDir = [&](const std::string& dir, bool watchedForFiles) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      std::perror(dir.c_str());
      std::exit(1);
    }
    for (const char* name : {"/index.php", "/style.css", "/readme.txt"}) {
      std::ofstream(dir + name) << content;
    }
    if (watchedForFiles) tree.fileDirs.push_back(dir);
    ++tree.dirs;
  };
  const size_t users = dirs / 50;
  for (size_t u = 0; u < users; ++u) {
    char user[32];
    std::snprintf(user, sizeof user, "/home/user%05zu", u);
    const std::string home = root + user;
    addDir(home, false);
    addDir(home + "/public_html", true);
    for (int d = 0; d < 6; ++d) {
      const std::string site = home + "/public_html/d" + std::to_string(d);
      addDir(site, true);
      for (int e = 0; e < 7; ++e) addDir(site + "/e" + std::to_string(e), true);
    }
  }
  ::sync();
  return tree;
}

// ---- measuring processes ----

// CPU time of every thread of a live process, in seconds (scheduler statistics, ns).
double processCpu(pid_t pid) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (stat >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Peak resident set in MB.
double peakRssMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// A watcher process with its standard input and output (and error) piped.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    ::close(in_);
    ::close(out_);
    ::close(err_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

  // Waits for a line containing text on stdout (or stderr); false on end of both.
  bool WaitFor(const std::string& text) {
    for (;;) {
      for (std::string* buffer : {&outText_, &errText_}) {
        if (size_t at = buffer->find(text); at != std::string::npos) {
          const size_t end = buffer->find('\n', at);
          buffer->erase(0, end == std::string::npos ? buffer->size() : end + 1);
          return true;
        }
      }
      if (!Pump(-1)) return false;
    }
  }
  // Reads what is available within timeoutMs, counting the stdout lines that
  // begin with the CountLines prefix. False once both outputs have ended.
  bool Pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return true;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) {
        open = true;
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      open = true;
      std::string& text = i == 0 ? outText_ : errText_;
      text.append(buffer, static_cast<size_t>(n));
      if (i == 0 && !countText_.empty()) {
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
          if (text.compare(start, countText_.size(), countText_) == 0) ++counted_;
        }
        text.erase(0, start);
      }
    }
    return open;
  }
  void CountLines(std::string prefix) { countText_ = std::move(prefix); }
  uint64_t Counted() const { return counted_; }
  // Asks a counting child (this program's watch mode, the bare loop) for its figures.
  std::pair<uint64_t, uint64_t> Ask() {
    if (::write(in_, "?\n", 2) != 2) return {0, 0};
    while (outText_.find('\n') == std::string::npos) {
      if (!Pump(-1)) return {0, 0};
    }
    unsigned long long events = 0, overflows = 0;
    std::sscanf(outText_.c_str(), "events=%llu overflows=%llu", &events, &overflows);
    outText_.erase(0, outText_.find('\n') + 1);
    return {events, overflows};
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outText_, errText_, countText_;
  uint64_t counted_ = 0;
};

struct WatcherKind {
  std::string name;
  std::vector<std::string> argv;  // ROOT is replaced by the tree's root
  std::string readyText;
  bool counts;  // answers "?" itself; otherwise its CLOSE_WRITE lines are counted
};

std::vector<std::string> withRoot(std::vector<std::string> argv, const std::string& root) {
  for (auto& arg : argv) {
    if (arg == "ROOT") arg = root;
  }
  return argv;
}

// ---- the writer ----

struct Usage {
  double cpu = 0;
  double wall = 0;
};

// Writes files of 1 KiB named w<run>_<i>.php round-robin over the watched directories.
Usage runWriter(const Tree& tree, size_t files, int run) {
  const auto began = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string content(1024, 'w');
    char name[64];
    for (size_t i = 0; i < files; ++i) {
      std::snprintf(name, sizeof name, "/w%d_%zu.php", run, i);
      const std::string path = tree.fileDirs[i % tree.fileDirs.size()] + name;
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) _exit(1);
      ::close(fd);
    }
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Usage result;
  result.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.wall = std::chrono::duration<double>(Clock::now() - began).count();
  return result;
}

void removeWritten(const Tree& tree, size_t files, int run) {
  char name[64];
  for (size_t i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "/w%d_%zu.php", run, i);
    ::unlink((tree.fileDirs[i % tree.fileDirs.size()] + name).c_str());
  }
}

// ---- the phases ----

void setupPhase(const Tree& tree, const std::vector<WatcherKind>& kinds) {
  for (const WatcherKind& kind : kinds) {
    const auto began = Clock::now();
    Child child(withRoot(kind.argv, tree.root));
    if (!child.WaitFor(kind.readyText)) {
      std::printf("  %-22s failed to start\n", kind.name.c_str());
      continue;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("  set-up  %-22s cpu %6.3f s  wall %6.3f s  peak RSS %5.1f MB\n", kind.name.c_str(),
                processCpu(child.Pid()), wall, peakRssMb(child.Pid()));
    std::fflush(stdout);
  }
}

void eventsPhase(const Tree& tree, size_t files, const std::vector<WatcherKind>& kinds, int& run) {
  const Usage baseline = runWriter(tree, files, ++run);
  removeWritten(tree, files, run);
  std::printf("  events  %-22s writer cpu %6.3f s  wall %6.3f s\n", "(nothing watching)", baseline.cpu, baseline.wall);
  std::fflush(stdout);
  for (const WatcherKind& kind : kinds) {
    Child child(withRoot(kind.argv, tree.root));
    if (!kind.counts) child.CountLines("CLOSE_WRITE");
    if (!child.WaitFor(kind.readyText)) {
      std::printf("  %-22s failed to start\n", kind.name.c_str());
      continue;
    }
    const double before = processCpu(child.Pid());
    // inotifywait's lines must be read while the writer runs, or its pipe fills.
    std::atomic<bool> writing{true};
    Usage writer;
    std::thread writerThread([&] {
      writer = runWriter(tree, files, ++run);
      writing = false;
    });
    if (!kind.counts) {
      while (writing) child.Pump(20);
    }
    writerThread.join();
    // Then wait until every file is reported, or until nothing more comes for 3 s.
    uint64_t reported = 0, overflows = 0, last = 0;
    auto lastProgress = Clock::now();
    for (;;) {
      if (kind.counts) {
        std::tie(reported, overflows) = child.Ask();
      } else {
        child.Pump(20);
        reported = child.Counted();
      }
      if (reported >= files) break;
      if (reported != last) {
        last = reported;
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress > std::chrono::seconds(3)) {
        break;
      }
      if (kind.counts) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double cpu = processCpu(child.Pid()) - before;
    std::printf("  events  %-22s watcher cpu %6.3f s  writer cpu %6.3f s (%+5.1f%%)  reported %llu/%zu%s\n",
                kind.name.c_str(), cpu, writer.cpu, 100.0 * (writer.cpu - baseline.cpu) / baseline.cpu,
                static_cast<unsigned long long>(reported), files,
                overflows > 0 ? (" overflows " + std::to_string(overflows)).c_str() : "");
    std::fflush(stdout);
    removeWritten(tree, files, run);
  }
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "watch") return runWatcher(argv[2], std::strtoull(argv[3], nullptr, 10));

  std::vector<std::string> dirCounts{"10000", "50000"}, fileSystems{"tmpfs", "disk"};
  size_t files = 100000;
  std::string tmpfsRoot = "/dev/shm/velmo-inotify-bench", diskRoot = "/var/tmp/velmo-inotify-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--dirs") {
      dirCounts = split(argv[i + 1]);
    } else if (option == "--files") {
      files = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (option == "--fs") {
      fileSystems = split(argv[i + 1]);
    } else if (option == "--tmpfs-root") {
      tmpfsRoot = argv[i + 1];
    } else if (option == "--disk-root") {
      diskRoot = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string bare = (fs::path(self).parent_path() / "inotify_bare_loop").string();
  const std::vector<WatcherKind> setupKinds{
      {"InotifyWatcher", {self, "watch", "ROOT", "0"}, "ready", true},
      {"bare C loop", {bare, "ROOT", "eager"}, "ready", true},
      {"inotifywait -m -r", {"inotifywait", "-m", "-r", "-e", "close_write,moved_to,create", "ROOT"}, "Watches established", false},
  };
  const std::vector<WatcherKind> eventKinds{
      setupKinds[0],
      {"inotifywait -m -r", {"inotifywait", "-m", "-r", "-e", "close_write,moved_to,create", "--format", "%e %w%f", "ROOT"},
       "Watches established", false},
      {"bare C reader, eager", {bare, "ROOT", "eager"}, "ready", true},
      {"bare C reader, batched", {bare, "ROOT", "batched"}, "ready", true},
      {"bare C, batched+open", {bare, "ROOT", "batched-open"}, "ready", true},
  };

  int run = 0;
  for (const std::string& fsName : fileSystems) {
    for (const std::string& count : dirCounts) {
      const std::string root = (fsName == "tmpfs" ? tmpfsRoot : diskRoot) + "/" + count;
      const auto began = Clock::now();
      const Tree tree = makeTree(root, std::strtoull(count.c_str(), nullptr, 10));
      std::printf("%s, %zu directories (%zu watched for files), tree made in %.1f s\n", fsName.c_str(), tree.dirs + 2,
                  tree.fileDirs.size(), std::chrono::duration<double>(Clock::now() - began).count());
      std::fflush(stdout);
      {
        // Warms the caches, so that the disk runs are comparable: "warm disk".
        Child warm({bare, root, "eager"});
        warm.WaitFor("ready");
      }
      setupPhase(tree, setupKinds);
      eventsPhase(tree, files, eventKinds, run);
      fs::remove_all(root);
    }
  }
  return 0;
}
