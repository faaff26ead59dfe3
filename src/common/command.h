// Running outside programs: a program and its argument vector, never a shell.
// Modules hold a CommandFactory (RunCommand by default) that tests replace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace common {

struct Command {
  std::string program;  // without a slash: looked up in PATH
  std::vector<std::string> args;
  bool collectStdout = false;
  bool collectStderr = false;
  // Standard error goes where standard output goes (as "2>&1"): collected with
  // it, in the order written, when collectStdout is set. collectStderr is then
  // of no effect.
  bool mergeStderr = false;
};

struct CommandOutput {
  std::string stdoutText;
  std::string stderrText;
};

// The program was not found in PATH (`exec: "x": executable file not found in $PATH`).
inline constexpr Sentinel ErrExecutableNotFound{"executable file not found in $PATH"};

// A command that ran and failed: "exit status N" or "signal: <name>".
struct ExitError {
  int exitStatus = -1;  // -1 when ended by a signal
  int signal = 0;
  CommandOutput output{};  // what RunCommand collected before the failure
  std::string Message() const;
};

// Runs a command to its end. A failure is the start error or an ExitError,
// which carries the output collected.
using CommandFactory = std::function<Result<CommandOutput>(const Command&)>;
Result<CommandOutput> RunCommand(const Command& command);

// A started process. When its owner goes away before Wait, the process is
// killed and reaped, so no child outlives its owner or stays a zombie.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Reaps the process: no error for exit status 0, else an ExitError.
  Status Wait();
  // Sends a signal if the process has not been reaped yet.
  void Signal(int signal) const;

  Fd stdoutPipe;  // read ends, when collected
  Fd stderrPipe;

 private:
  friend Result<Child> Spawn(const Command& command);
  pid_t pid_ = -1;
};

// Starts a command with stdin on /dev/null, stdout and stderr piped when
// collected, else on /dev/null: what a program says that nobody reads must
// not end up in the daemon's own output.
Result<Child> Spawn(const Command& command);

// Resolves a program name as the factory does: names with a slash as they are,
// others through PATH.
Result<std::string> LookPath(const std::string& program);

}  // namespace common
