// userns-launcher OUTER_UID WATCH_LIMIT [--users FIRST COUNT] PROGRAM [ARG...]
//
// Runs PROGRAM as root of a new user namespace whose root is OUTER_UID on the
// host, with that namespace's inotify watch limit lowered to WATCH_LIMIT. The
// program thereby runs out of watches early, and cannot raise the host's
// limit: the system-wide limit file is not writable by a user other than the
// host's root. The host's own limit is never touched. With --users, the
// host's user and group ids FIRST to FIRST + COUNT - 1 are themselves in the
// namespace too (customers whose files the program tells apart by owner);
// every other id of the host is the namespace's overflow id.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "userns-launcher: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(125);
}

void writeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) die("write " + path);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int program = 3;
  std::string users;
  if (argc > 5 && std::string(argv[3]) == "--users") {
    users = std::string(argv[4]) + " " + argv[4] + " " + argv[5] + "\n";
    program = 6;
  }
  if (argc <= program) {
    std::fprintf(stderr, "usage: userns-launcher OUTER_UID WATCH_LIMIT [--users FIRST COUNT] PROGRAM [ARG...]\n");
    return 2;
  }
  const std::string outer = argv[1];
  const std::string limit = argv[2];
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) die("pipe");
  const pid_t self = ::getpid();
  // The maps of a namespace are written from its parent namespace.
  const pid_t mapper = ::fork();
  if (mapper < 0) die("fork");
  if (mapper == 0) {
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) std::_Exit(1);
    const std::string proc = "/proc/" + std::to_string(self);
    writeFile(proc + "/uid_map", "0 " + outer + " 1\n" + users);
    writeFile(proc + "/gid_map", "0 " + outer + " 1\n" + users);
    std::_Exit(0);
  }
  ::close(ready[0]);
  if (::unshare(CLONE_NEWUSER) != 0) die("unshare");
  if (::write(ready[1], "1", 1) != 1) die("write to the mapper");
  int status = 0;
  if (::waitpid(mapper, &status, 0) != mapper || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = ECHILD;
    die("map the namespace");
  }
  // Become the namespace's root, that is OUTER_UID on the host.
  if (::setgroups(0, nullptr) != 0) die("setgroups");
  if (::setresgid(0, 0, 0) != 0) die("setresgid");
  if (::setresuid(0, 0, 0) != 0) die("setresuid");
  writeFile("/proc/sys/user/max_inotify_watches", limit);
  ::execv(argv[program], argv + program);
  die(std::string("exec ") + argv[program]);
}
