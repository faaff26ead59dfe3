/*
 * Tests the helpers that start, stop or restart a named service through whichever control tool is
 * present. Tools pairs the systemctl path with a command factory. When that path holds a file,
 * each verb runs systemctl with the verb before the name; otherwise it runs "service" with the
 * name before the verb, once each time. FakeCommands stands in for the factory to record calls and
 * script exits. The last test runs a real shell script to check the arguments, that output is not
 * collected, and how a nonzero exit turns into an error.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include "support/fake_command.h"
#include "support/stdio_capture.h"
#include "support/temp_dir.h"

namespace service {
namespace {

using testing_support::FakeCommands;

TEST(Systemd, StatusOfTheControlTool) {
  testing_support::TempDir dir;
  dir.Write("systemctl", "", 0755);
  // A 0755 file at the path counts as systemd present; an absent path does not.
  EXPECT_TRUE(Systemd({dir.Sub("systemctl"), common::RunCommand}));
  EXPECT_FALSE(Systemd({dir.Sub("absent"), common::RunCommand}));
}

TEST(Action, ArgumentOrderDependsOnTheTool) {
  testing_support::TempDir dir;
  dir.Write("systemctl", "", 0755);
  using Verb = common::Status (*)(std::string_view, const Tools&);
  const struct {
    Verb verb;
    std::string word;
  } verbs[] = {{Start, "start"}, {Stop, "stop"}, {Restart, "restart"}};
  for (bool systemd : {true, false}) {
    for (const auto& v : verbs) {
      FakeCommands commands;
      const std::string systemctl = systemd ? dir.Sub("systemctl") : dir.Sub("absent");
      // Both possible programs are scripted to succeed, so the one recorded call shows which
      // program the verb picked.
      commands.OnOutput(systemctl, "");
      commands.OnOutput("service", "");
      EXPECT_TRUE(v.verb("x", {systemctl, commands.Factory()})) << v.word;
      std::vector<common::Command> calls = commands.Calls();
      ASSERT_EQ(calls.size(), 1u);
      if (systemd) {
        EXPECT_EQ(calls[0].program, systemctl);
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{v.word, "x"}));
      } else {
        EXPECT_EQ(calls[0].program, "service");
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"x", v.word}));
      }
      EXPECT_FALSE(calls[0].collectStdout || calls[0].collectStderr);
    }
  }
}

TEST(Action, GivesTheCommandsError) {
  testing_support::TempDir dir;
  FakeCommands commands;
  commands.OnExit("service", 5);
  common::Status failed = Start("x", {dir.Sub("absent"), commands.Factory()});
  ASSERT_FALSE(failed);
  // A nonzero exit from "service" becomes an error whose message is just the exit status.
  EXPECT_EQ(failed.error().Message(), "exit status 5");

  // With nothing scripted, the fake cannot find "service", and Stop passes on the
  // ErrExecutableNotFound error unchanged.
  FakeCommands none;
  common::Status missing = Stop("x", {dir.Sub("absent"), none.Factory()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), common::ErrExecutableNotFound));
}

// The real factory runs the tool at the systemctl path with verb and name.
TEST(Action, RealCommandRunsTheTool) {
  testing_support::TempDir dir;
  // The script writes its arguments, each followed by '|', to a file next to itself and prints to
  // both streams. Its last command succeeds only when the first argument is start, so Stop must
  // fail with exit status 1.
  dir.Write("systemctl",
            "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\necho chatter; echo complaint >&2\n[ \"$1\" = start ]\n",
            0755);
  const Tools tools{dir.Sub("systemctl"), common::RunCommand};
  testing_support::StdioCapture capture;
  const common::Status started = Start("velmo-realtime-av-fchange-installer", tools);
  EXPECT_EQ(capture.Release(), "");  // the tool's output is not collected: it goes nowhere
  ASSERT_TRUE(started);
  EXPECT_EQ(testing_support::TempDir::Read(dir.Sub("systemctl.args")), "start|velmo-realtime-av-fchange-installer|");
  common::Status stopped = Stop("x", tools);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "exit status 1");
}

}  // namespace
}  // namespace service
