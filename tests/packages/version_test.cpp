/*
 * Tests Version, which asks rpm for a package's version and falls back to dpkg-query when rpm
 * fails in any way. Most tests inject a FakeCommands factory. It scripts each program's output or
 * exit status and records the commands issued, so the tests check both the answer and the exact
 * arguments. The last two tests use the real command factory: one on a PATH that points at an
 * empty temporary directory, and one on the host itself while the process's standard streams are
 * captured.
 */
#include "packages/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/fake_command.h"
#include "support/stdio_capture.h"
#include "support/temp_dir.h"

namespace packages {
namespace {

using testing_support::FakeCommands;

// The query format joins version and release with a dash, so rpm's answer is already in the form
// returned, for example "3.1-2.el9".
const std::vector<std::string> rpmArgs = {"-q", "--queryformat=%{VERSION}-%{RELEASE}", "velmora-firewall"};
const std::vector<std::string> debArgs = {"--showformat=${Version}", "--show", "velmora-firewall"};

TEST(Version, RpmAnswerWinsWithoutTrimming) {
  FakeCommands commands;
  commands.OnOutput("rpm", "3.1-2.el9");
  // dpkg-query is scripted only to show that it is never run once rpm answers; exactly one call is
  // recorded.
  commands.OnOutput("dpkg-query", "never asked");
  common::Result<std::string> version = Version("velmora-firewall", commands.Factory());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "3.1-2.el9");
  std::vector<common::Command> calls = commands.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "rpm");
  EXPECT_EQ(calls[0].args, rpmArgs);
  // Only standard output is collected. The last test depends on standard error being left alone.
  EXPECT_TRUE(calls[0].collectStdout);
  EXPECT_FALSE(calls[0].collectStderr);
}

TEST(Version, AnyRpmFailureAsksDeb) {
  const struct {
    const char* name;
    std::optional<int> rpmExit;  // nullopt: rpm missing
    std::optional<std::string> debOutput;  // nullopt: dpkg-query missing
    std::string want;                      // the version or the error text
  } cases[] = {
      {"rpm does not know it", 1, "1:3.1-2 ", "1:3.1-2 "},
      {"no rpm", std::nullopt, "3.1", "3.1"},
      {"no deb tools", 1, std::nullopt, R"(exec: "dpkg-query": executable file not found in $PATH)"},
      {"neither", std::nullopt, std::nullopt, R"(exec: "dpkg-query": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    FakeCommands commands;
    if (c.rpmExit) commands.OnExit("rpm", *c.rpmExit);
    if (c.debOutput) commands.OnOutput("dpkg-query", *c.debOutput);
    common::Result<std::string> version = Version("velmora-firewall", commands.Factory());
    // On failure the error that surfaces is dpkg-query's, the last tool tried. The untrimmed
    // "1:3.1-2 " shows that the dpkg-query answer also keeps its trailing space.
    EXPECT_EQ(version ? *version : version.error().Message(), c.want) << c.name;
    if (!c.debOutput) {
      EXPECT_TRUE(!version && Is(version.error(), common::ErrExecutableNotFound)) << c.name;
    }
    std::vector<common::Command> calls = commands.Calls();
    // Two calls are recorded in every case, rpm then dpkg-query, even when rpm is missing.
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[1].program, "dpkg-query");
    EXPECT_EQ(calls[1].args, debArgs);
  }
}

TEST(Version, DebExitStatusIsTheError) {
  FakeCommands commands;
  commands.OnExit("dpkg-query", 1);
  common::Result<std::string> version = Version("x", commands.Factory());
  ASSERT_FALSE(version);
  // The error must be an ExitError carrying dpkg-query's status 1, not a missing-executable error.
  const common::ExitError* exit = As<common::ExitError>(version.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exitStatus, 1);
}

// The real factory on a PATH that holds neither tool.
TEST(Version, RealCommandsWithoutTools) {
  testing_support::TempDir empty;
  const char* saved = std::getenv("PATH");
  // An unset PATH is saved as an empty string, so restoring it sets PATH to "" rather than
  // unsetting it.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("PATH", empty.Path().c_str(), 1);
  // PATH is put back before any assertion, because a failing ASSERT returns early and would
  // otherwise leave the temporary PATH in place.
  common::Result<std::string> version = Version("velmora-firewall");
  ::setenv("PATH", previous.c_str(), 1);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(), R"(exec: "dpkg-query": executable file not found in $PATH)");
}

// The real tools on this host: whichever of them is missing or knows no such
// package complains on its standard error ("dpkg-query: no packages found
// matching ..."), which is not collected and must not reach the daemon's.
TEST(Version, TheToolsComplaintsStayOutOfTheCallersOutput) {
  testing_support::StdioCapture capture;
  common::Result<std::string> version = Version("velmo-no-such-package");
  // Release stops the capture and returns whatever reached standard output or standard error
  // during the call.
  const std::string leaked = capture.Release();
  EXPECT_FALSE(version);
  EXPECT_EQ(leaked, "");
}

}  // namespace
}  // namespace packages
