// A real program started by a test, with its standard output and standard
// error captured line by line. Waits are for a line or for the exit, each
// with a time-out; nothing sleeps. The program is killed and reaped when its
// owner goes away.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/error.h"
#include "common/fd.h"

namespace testing_support {

class Program {
 public:
  enum class Stream { Stdout, Stderr };

  // Starts path with args; argv[0] is path as given.
  static common::Result<Program> Start(const std::string& path, std::vector<std::string> args);

  // Reads output until a complete line of stream, after those returned before,
  // contains text; gives that line without its line end. An error when the
  // time-out passes or the stream ends first.
  common::Result<std::string> WaitForLine(Stream stream, std::string_view text, std::chrono::milliseconds timeout);
  // Reads all output and reaps the program; its exit status, or 128 + the
  // signal that ended it. An error when it is still running at the time-out.
  common::Result<int> WaitForExit(std::chrono::milliseconds timeout);

  void Signal(int signal) const { child_.Signal(signal); }
  pid_t Pid() const { return child_.Pid(); }
  // Everything read so far.
  const std::string& Stdout() const { return out_.text; }
  const std::string& Stderr() const { return err_.text; }

 private:
  struct Capture {
    common::Fd pipe;  // closed at the end of the stream
    std::string text;
    size_t consumed = 0;  // end of the lines WaitForLine has returned or passed
  };
  enum class Pumped { Progress, Ended, TimedOut };
  Program() = default;
  Capture& capture(Stream stream) { return stream == Stream::Stdout ? out_ : err_; }
  // Waits until output arrives (and reads it), every stream has ended, or the deadline.
  Pumped pump(std::chrono::steady_clock::time_point deadline);

  common::Child child_;
  common::Fd pidfd_;
  Capture out_;
  Capture err_;
};

// Starts a program and waits for its end: exit status and all output.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
common::Result<ProgramResult> RunProgram(const std::string& path, std::vector<std::string> args,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
