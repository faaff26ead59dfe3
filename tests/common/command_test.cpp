/*
 * Tests RunCommand, which runs a program with an argument vector and no shell, collects standard
 * output and standard error only when asked or merges standard error into standard output, and
 * reports failures as errors. A program that cannot start gives a start error, a nonzero exit or a
 * signal gives an ExitError that keeps the collected output, and a Child made by Spawn kills and
 * reaps its process when destroyed.
 */
#include "common/command.h"

#include <gtest/gtest.h>

#include "support/stdio_capture.h"

namespace common {
namespace {

TEST(RunCommand, CollectsOutputOnRequest) {
  // The two flags after the arguments ask for standard output and standard error to be collected.
  Result<CommandOutput> out = RunCommand({"sh", {"-c", "printf out; printf err >&2"}, true, true});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdoutText, "out");
  EXPECT_EQ(out->stderrText, "err");
}

TEST(RunCommand, ArgumentsAreNeverShellWords) {
  // Each argument reaches printf as one word, so the blank, "$(id)" and ";" come out unchanged.
  Result<CommandOutput> out = RunCommand({"printf", {"%s|", "a b", "$(id)", ";"}, true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdoutText, "a b|$(id)|;|");
}

TEST(RunCommand, FailuresAreStartErrorsOrExitStatus) {
  // A name without a slash is looked up in PATH and fails with ErrExecutableNotFound; a path with
  // a slash fails at exec with the errno text.
  Result<CommandOutput> missing = RunCommand({"velmo-no-such-program", {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrExecutableNotFound));
  EXPECT_EQ(missing.error().Message(), R"(exec: "velmo-no-such-program": executable file not found in $PATH)");

  Result<CommandOutput> absent = RunCommand({"/nonexistent/tool", {}});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "fork/exec /nonexistent/tool: no such file or directory");

  Result<CommandOutput> exit3 = RunCommand({"sh", {"-c", "exit 3"}});
  ASSERT_FALSE(exit3);
  const ExitError* exit = As<ExitError>(exit3.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exitStatus, 3);
  EXPECT_EQ(exit3.error().Message(), "exit status 3");

  // The shell kills itself with SIGKILL, reported as the signal's name rather than an exit status.
  Result<CommandOutput> killed = RunCommand({"sh", {"-c", "kill -9 $$"}});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "signal: killed");
}

TEST(RunCommand, MergedStandardErrorComesInOrderAndAFailureKeepsTheOutput) {
  // Merged standard error shares standard output's stream, so "2" lands between "1" and "3" and
  // stderrText stays empty; on exit 4 the merged output is still found in the ExitError.
  Result<CommandOutput> out =
      RunCommand({.program = "sh", .args = {"-c", "printf 1; printf 2 >&2; printf 3"}, .collectStdout = true, .mergeStderr = true});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdoutText, "123");
  EXPECT_EQ(out->stderrText, "");

  Result<CommandOutput> failed =
      RunCommand({.program = "sh", .args = {"-c", "printf out; printf err >&2; exit 4"}, .collectStdout = true, .mergeStderr = true});
  ASSERT_FALSE(failed);
  const ExitError* exit = As<ExitError>(failed.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exitStatus, 4);
  EXPECT_EQ(exit->output.stdoutText, "outerr");
  EXPECT_EQ(failed.error().Message(), "exit status 4");
}

// Output that is not collected goes nowhere: never into the daemon's own
// standard output or standard error.
TEST(RunCommand, OutputNotCollectedIsDropped) {
  const std::vector<std::string> script = {"-c", "printf out; printf err >&2"};
  const struct {
    Command command;
    std::string stdoutText;
  } cases[] = {
      {{.program = "sh", .args = script}, ""},
      {{.program = "sh", .args = script, .collectStdout = true}, "out"},
      {{.program = "sh", .args = script, .collectStderr = true}, ""},
      {{.program = "sh", .args = script, .mergeStderr = true}, ""},
  };
  for (const auto& c : cases) {
    // The capture holds whatever reaches the test's own standard output and standard error during
    // the run, which must be nothing for every combination of flags.
    testing_support::StdioCapture capture;
    Result<CommandOutput> out = RunCommand(c.command);
    const std::string leaked = capture.Release();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->stdoutText, c.stdoutText);
    EXPECT_EQ(out->stderrText, c.command.collectStderr ? "err" : "");
    EXPECT_EQ(leaked, "") << c.command.collectStdout << c.command.collectStderr << c.command.mergeStderr;
  }
}

TEST(Child, OwnerReapsARunningChild) {
  pid_t pid;
  {
    // The Child goes out of scope at the closing brace with sleep still running.
    Result<Child> child = Spawn({"sleep", {"30"}});
    ASSERT_TRUE(child);
    pid = child->Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no such process, not a zombie
}

}  // namespace
}  // namespace common
