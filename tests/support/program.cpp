/*
 * Runs a child with its standard output and error piped and a pidfd for its exit. pump is the only
 * reader: each call polls the open pipes until the deadline, appends what arrives to the matching
 * Capture, and closes a pipe at end of file or on a read error. WaitForLine scans captured text
 * line by line from consumed and pumps when nothing matches; WaitForExit pumps until both pipes
 * end, then waits on the pidfd and reaps the child.
 */
#include "support/program.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace testing_support {
namespace {

using common::Error;
using common::Fail;
using common::Result;
using Clock = std::chrono::steady_clock;

int remainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, so poll gets zero once the deadline has passed and returns at once instead of
  // blocking as -1 would.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Result<Program> Program::Start(const std::string& path, std::vector<std::string> args) {
  Result<common::Child> child = common::Spawn({path, std::move(args), true, true});
  if (!child) return Fail(child.error());
  Program program;
  program.out_.pipe = std::move(child->stdoutPipe);
  program.err_.pipe = std::move(child->stderrPipe);
  program.child_ = std::move(*child);
  program.pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, program.child_.Pid(), 0)));
  if (!program.pidfd_) return Fail(Error::FromErrno(errno, "pidfd_open"));
  return program;
}

Program::Pumped Program::pump(Clock::time_point deadline) {
  pollfd fds[2];
  Capture* captures[2];
  nfds_t count = 0;
  for (Capture* capture : {&out_, &err_}) {
    if (capture->pipe) {
      fds[count] = {capture->pipe.Get(), POLLIN, 0};
      captures[count++] = capture;
    }
  }
  if (count == 0) return Pumped::Ended;
  const int ready = ::poll(fds, count, remainingMillis(deadline));
  // An interrupted poll counts as progress, so callers loop and compute the time left again.
  if (ready < 0 && errno == EINTR) return Pumped::Progress;
  if (ready <= 0) return Pumped::TimedOut;
  for (nfds_t k = 0; k < count; ++k) {
    if (fds[k].revents == 0) continue;
    char buffer[16384];
    const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
    if (n > 0) {
      captures[k]->text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      captures[k]->pipe.Reset();
    }
  }
  return Pumped::Progress;
}

Result<std::string> Program::WaitForLine(Stream stream, std::string_view text, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Capture& wanted = capture(stream);
  for (;;) {
    // consumed marks where the next scan starts, so each line is examined once, a matching line
    // included, and a later call continues after it; a partial last line waits for its newline.
    for (size_t end; (end = wanted.text.find('\n', wanted.consumed)) != std::string::npos;) {
      std::string line = wanted.text.substr(wanted.consumed, end - wanted.consumed);
      wanted.consumed = end + 1;
      if (line.find(text) != std::string::npos) return line;
    }
    // Checked after the scan, so lines captured before the pipe closed are still searched.
    if (!wanted.pipe) return Fail(common::Errorf("output ended without a line holding {}", common::Quote(text)));
    if (pump(deadline) == Pumped::TimedOut) {
      return Fail(common::Errorf("no line holding {} within {} ms", common::Quote(text), timeout.count()));
    }
  }
}

Result<int> Program::WaitForExit(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const Pumped pumped = pump(deadline);
    if (pumped == Pumped::Ended) break;
    if (pumped == Pumped::TimedOut) return Fail(common::Errorf("still running after {} ms", timeout.count()));
  }
  // The output has ended; the process may still be on its way out.
  pollfd exited{pidfd_.Get(), POLLIN, 0};
  while (::poll(&exited, 1, remainingMillis(deadline)) < 0 && errno == EINTR) {
  }
  if (exited.revents == 0) return Fail(common::Errorf("still running after {} ms", timeout.count()));
  common::Status waited = child_.Wait();
  if (waited) return 0;
  const common::ExitError* exit = common::As<common::ExitError>(waited.error());
  if (exit == nullptr) return Fail(waited.error());
  // A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL, 9, gives
  // 137.
  return exit->signal != 0 ? 128 + exit->signal : exit->exitStatus;
}

Result<ProgramResult> RunProgram(const std::string& path, std::vector<std::string> args,
                                 std::chrono::milliseconds timeout) {
  Result<Program> program = Program::Start(path, std::move(args));
  if (!program) return Fail(program.error());
  Result<int> status = program->WaitForExit(timeout);
  if (!status) return Fail(status.error());
  return ProgramResult{*status, program->Stdout(), program->Stderr()};
}

}  // namespace testing_support
