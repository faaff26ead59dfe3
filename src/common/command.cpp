/*
 * Starts outside programs with posix_spawn and gathers what they print. LookPath turns the program
 * name into a path. Spawn builds the argument vector, the descriptor actions and the signal
 * attributes, and returns a Child that owns the pid and the read ends of any pipes. RunCommand
 * drains those pipes with poll until both are closed, then reaps the process through Wait. Wait
 * turns a nonzero exit or a signal into an ExitError, and RunCommand attaches the collected output
 * to it. A Child destroyed or overwritten while it still holds a pid kills and reaps that process.
 */
#include "common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/text.h"

// Declared here because posix_spawn takes the environment explicitly; passing it gives every child
// the daemon's own environment.
extern char** environ;

namespace common {

std::string ExitError::Message() const {
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    // The system's signal text gets a lower-case first letter, the same form ErrnoText gives errno
    // texts inside composed messages.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  // Only reached when no signal is set, so exitStatus is the real status here.
  return fmt::format("exit status {}", exitStatus);
}

Result<std::string> LookPath(const std::string& program) {
  // Any slash makes the name a relative or absolute path, returned without checking; posix_spawn
  // reports it if it cannot run.
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  // The fallback applies only when PATH is unset, not when it is empty.
  const std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The `<=` lets a trailing colon produce a last, empty entry: for "/bin:" the loop visits
  // "/bin", then "" (start 5, end 5), then stops with start 6.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    // An empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    // Accepts a regular file with any execute bit set, for owner, group or others; directories and
    // non-executable files are skipped.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    start = end + 1;
  }
  // The sentinel is kept as the cause, so Is(err, ErrExecutableNotFound) holds for the returned
  // error.
  return Fail(Wrapf(Error(ErrExecutableNotFound), "exec: {}: {}", Quote(program), ErrExecutableNotFound.text));
}

// The source's pid becomes -1, so its destructor kills nothing.
Child::Child(Child&& other) noexcept
    : stdoutPipe(std::move(other.stdoutPipe)),
      stderrPipe(std::move(other.stderrPipe)),
      pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Moving the old state into a local hands its process and pipes to that local; its destructor
    // kills and reaps the old process when the block ends.
    Child previous(std::move(*this));  // killed and reaped on leaving this scope
    stdoutPipe = std::move(other.stdoutPipe);
    stderrPipe = std::move(other.stderrPipe);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// SIGKILL cannot be caught, so the waitpid that follows returns once the process is gone and
// leaves no zombie.
Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::Signal(int signal) const {
  // After Wait pid_ is -1, so no signal can reach another process that reused the number.
  if (pid_ > 0) ::kill(pid_, signal);
}

Status Child::Wait() {
  if (pid_ <= 0) return Fail(Error::New("wait: process not started or already reaped"));
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return Fail(Error::FromErrno(errno, "wait"));
  // Cleared only after a successful waitpid; a failed wait leaves the pid for the destructor to
  // kill and reap.
  pid_ = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  ExitError exit;
  if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  } else {
    exit.exitStatus = WEXITSTATUS(status);
  }
  return Fail(Error::Of(exit));
}

Result<Child> Spawn(const Command& command) {
  Result<std::string> program = LookPath(command.program);
  if (!program) return Fail(program.error());

  std::vector<std::string> argvText;
  argvText.reserve(command.args.size() + 1);
  // argv[0] is the name as given, not the resolved path.
  argvText.push_back(command.program);
  argvText.insert(argvText.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // The pointers refer into argvText, which must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  Child child;
  // The parent holds the write ends only until Spawn returns; their destructors then close them,
  // so the read ends see end of file once the child closes its copies.
  Fd stdoutWrite, stderrWrite;
  if (command.collectStdout) {
    Result<Pipe> pipe = MakePipe();
    if (!pipe) return Fail(pipe.error());
    child.stdoutPipe = std::move(pipe->read);
    stdoutWrite = std::move(pipe->write);
    // The pipe was made with O_CLOEXEC; the duplicate that dup2 creates in the child does not
    // carry that flag, so the child keeps it across exec.
    posix_spawn_file_actions_adddup2(&actions, stdoutWrite.Get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (command.mergeStderr) {
    // File actions run in order, so standard error takes whatever standard output was given above:
    // the pipe or /dev/null.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (command.collectStderr) {
    Result<Pipe> pipe = MakePipe();
    if (!pipe) return Fail(pipe.error());
    child.stderrPipe = std::move(pipe->read);
    stderrWrite = std::move(pipe->write);
    posix_spawn_file_actions_adddup2(&actions, stderrWrite.Get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and an empty mask, whatever
  // the daemon ignores or blocks (SIGPIPE, the signals a task waits for).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno; on failure the read ends close
  // along with child.
  if (rc != 0) return Fail(Error::FromErrno(rc, fmt::format("fork/exec {}", *program)));
  // Set only after a successful spawn, so a Child returned on any failure path kills nothing.
  child.pid_ = pid;
  return child;
}

Result<CommandOutput> RunCommand(const Command& command) {
  Result<Child> child = Spawn(command);
  if (!child) return Fail(child.error());

  CommandOutput output;
  // Read both pipes together so that a child filling one of them never stalls.
  struct Stream {
    Fd* fd;
    std::string* text;
  } streams[] = {{&child->stdoutPipe, &output.stdoutText}, {&child->stderrPipe, &output.stderrText}};
  for (;;) {
    pollfd fds[2];
    int count = 0;
    Stream* open[2];
    for (Stream& s : streams) {
      // Pipes not collected, or closed after end of file, are invalid and skipped; the loop ends
      // once both are closed.
      if (s.fd->Valid()) {
        fds[count] = {s.fd->Get(), POLLIN, 0};
        open[count++] = &s;
      }
    }
    if (count == 0) break;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll"));
    }
    for (int k = 0; k < count; ++k) {
      // A hang-up also sets revents; the read then returns 0 and the pipe is closed.
      if (fds[k].revents == 0) continue;
      char buffer[16384];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[k]->text->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[k]->fd->Reset();
      }
    }
  }
  // The pipes are closed here, but the process may still be running; Wait blocks until it ends.
  Status waited = child->Wait();
  if (!waited) {
    const ExitError* exit = As<ExitError>(waited.error());
    // A failure of the wait itself is passed on as it is, without the output.
    if (exit == nullptr) return Fail(waited.error());
    // Copied because the payload held inside the Error is const.
    ExitError failed = *exit;
    failed.output = std::move(output);
    return Fail(Error::Of(std::move(failed)));
  }
  return output;
}

}  // namespace common
