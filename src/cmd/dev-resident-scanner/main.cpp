// dev-resident-scanner: a stand-in for the resident scanner, for the demo and
// the end-to-end tests. It binds the resident scanner's socket, and on start
// and on every datagram takes the complete jobs from the job directory: prints
// each as one JSON line on standard output and removes it.
//
// Output, one line per job, flushed at once:
//   {"job":"<name>.notify_job","files":["/var/www/a.php",...]}
// A path (and the name) is shown in Go's quoted form without the surrounding quotes
// (strconv.Quote): printable UTF-8 as it is, "\n", "\"" and "\\" escaped,
// "\xHH" for each byte that is not UTF-8. The line stays valid JSON whatever
// the path holds, and the path's bytes can be told exactly.
//
// Standard error: "dev-resident-scanner: listening on <socket>" once the socket
// is bound (tests wait for it), and one line per job it could not read (such a
// job is removed as well, as the resident scanner takes every job).
#include <dirent.h>
#include <signal.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/text.h"
#include "quarvel/job.h"

namespace {

using common::Error;
using common::Fail;
using common::Fd;
using common::Result;
using common::Status;

constexpr std::string_view kUsage =
    "Usage: dev-resident-scanner [--count N | --once]\n\n"
    "Stands in for the resident scanner: binds its socket, takes the complete notify jobs\n"
    "on start and on every datagram, prints each as a JSON line and removes it.\n"
    "--count N   exit after N jobs (--once: after one); otherwise run until SIGTERM or SIGINT.\n";

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void report(std::string_view message) { writeAll(STDERR_FILENO, fmt::format("dev-resident-scanner: {}\n", message)); }

struct Options {
  std::optional<long> count;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg == "--once") {
      options.count = 1;
    } else if (arg == "--count" && k + 1 < argc) {
      const std::string_view value = argv[++k];
      long count = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
      if (ec != std::errc() || end != value.data() + value.size() || count <= 0) return std::nullopt;
      options.count = count;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

Result<Fd> bindSocket(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(common::DirName(path), ec);
  if (ec) return Fail(common::Errorf("mkdir {}: {}", common::DirName(path), ec.message()));
  struct stat status {};
  // A socket file left by an earlier run would make bind fail.
  if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(path.c_str());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Fail(Error::FromErrno(ENAMETOOLONG, "bind " + path));
  std::memcpy(address.sun_path, path.data(), path.size());
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return Fail(Error::FromErrno(errno, "socket"));
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Error::FromErrno(errno, "bind " + path));
  }
  return socket;
}

// SIGTERM and SIGINT, taken as readable events instead of handlers.
Result<Fd> stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return Fail(Error::FromErrno(errno, "sigprocmask"));
  Fd fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) return Fail(Error::FromErrno(errno, "signalfd"));
  return fd;
}

std::string displayPath(std::string_view path) {
  std::string quoted = common::Quote(path);
  return quoted.substr(1, quoted.size() - 2);
}

struct PendingJob {
  int64_t modifiedNanos;
  std::string name;
  auto operator<=>(const PendingJob&) const = default;
};

// The complete jobs in the directory, oldest first.
Result<std::vector<PendingJob>> listJobs(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return Fail(common::PathError("open", dir, errno));
  std::vector<PendingJob> jobs;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(quarvel::jobSuffix)) continue;  // ".notify_job.tmp" is still being written
    struct stat status {};
    if (::fstatat(::dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    jobs.push_back({status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec, std::string(name)});
  }
  ::closedir(stream);
  std::sort(jobs.begin(), jobs.end());
  return jobs;
}

class Scanner {
 public:
  explicit Scanner(std::optional<long> limit) : limit_(limit) {}

  bool Done() const { return limit_ && taken_ >= *limit_; }

  // Takes every complete job there is, up to the limit.
  void Sweep() {
    const std::string dir(quarvel::notifyDir);
    Result<std::vector<PendingJob>> jobs = listJobs(dir);
    if (!jobs) {
      report(jobs.error().Message());
      return;
    }
    for (const PendingJob& pending : *jobs) {
      if (Done()) return;
      take(common::JoinPath(dir, pending.name), pending.name);
    }
  }

 private:
  void take(const std::string& path, const std::string& name) {
    Result<std::string> content = common::ReadFile(path);
    if (!content) {
      report(content.error().Message());  // gone already: taken by someone else
      return;
    }
    quarvel::Job job;
    Status decoded = job.UnmarshalJSON(*content);
    ::unlink(path.c_str());
    if (!decoded) {
      report(fmt::format("bad job {}: {}", name, decoded.error()));
      return;
    }
    nlohmann::ordered_json line = {{"job", displayPath(name)}, {"files", nlohmann::ordered_json::array()}};
    for (const std::string& file : job.Files) line["files"].push_back(displayPath(file));
    writeAll(STDOUT_FILENO, line.dump() + "\n");
    ++taken_;
  }

  std::optional<long> limit_;
  long taken_ = 0;
};

// Reads every datagram that is queued; their content does not matter.
void drain(int socket) {
  char datagram[64];
  while (::recv(socket, datagram, sizeof datagram, 0) >= 0 || errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    writeAll(STDERR_FILENO, kUsage);
    return 2;
  }
  Result<Fd> signals = stopSignals();
  if (!signals) {
    report(signals.error().Message());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::string(quarvel::notifyDir), ec);
  const std::string socketPath(quarvel::residentSocket);
  Result<Fd> socket = bindSocket(socketPath);
  if (!socket) {
    report(socket.error().Message());
    return 1;
  }
  report("listening on " + socketPath);

  Scanner scanner(options->count);
  scanner.Sweep();  // jobs left while no scanner listened
  while (!scanner.Done()) {
    pollfd fds[2] = {{socket->Get(), POLLIN, 0}, {signals->Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      report(Error::FromErrno(errno, "poll").Message());
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      drain(socket->Get());
      scanner.Sweep();
    }
  }
  ::unlink(socketPath.c_str());
  return 0;
}
