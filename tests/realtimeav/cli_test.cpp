// The daemon's command line, parsed as the option parser of the entry does.
#include "realtimeav/cli.h"

#include <gtest/gtest.h>

namespace {

using realtimeav::ArgConfig;

const std::string kPid = "/var/run/velmo-realtime-av.pid";

struct Expected {
  std::string pidFile;
  std::string trace;
  bool printVersion;
  bool installFChange;
  bool cleanup;
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  Expected want;
};

TEST(ArgConfigParse, AcceptedCommandLines) {
  const Case cases[] = {
      {"nothing", {}, {kPid, "", false, false, false}},
      {"one dash switch", {"-version"}, {kPid, "", true, false, false}},
      {"two dash switch", {"--cleanup"}, {kPid, "", false, false, true}},
      {"switch =true", {"-install-fchange=true"}, {kPid, "", false, true, false}},
      {"switch =false after on", {"-version", "--version=false"}, {kPid, "", false, false, false}},
      {"text as next argument", {"-trace", "/tmp/t.log"}, {kPid, "/tmp/t.log", false, false, false}},
      {"text after equals", {"--pid-file=/run/x.pid"}, {"/run/x.pid", "", false, false, false}},
      {"text value starting with a dash", {"-trace", "-version"}, {kPid, "-version", false, false, false}},
      {"empty text after equals", {"-trace="}, {kPid, "", false, false, false}},
      {"stops at a non-option", {"-cleanup", "extra", "-version"}, {kPid, "", false, false, true}},
      {"stops after --", {"-trace", "t", "--", "-version"}, {kPid, "t", false, false, false}},
      {"a lone dash is a non-option", {"-", "-version"}, {kPid, "", false, false, false}},
      {"switch value is not taken from the next argument", {"-version", "false"}, {kPid, "", true, false, false}},
      {"last one wins", {"-trace", "a", "-trace=b"}, {kPid, "b", false, false, false}},
  };
  // Each row gets a fresh ArgConfig, so values set by an earlier row cannot leak into a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgConfig args;
    std::string diagnostics;
    // The callback gathers everything Parse writes as diagnostics; an accepted command line must
    // write nothing.
    common::Status parsed =
        args.Parse("/usr/sbin/velmo-realtime-av", c.args, [&](std::string_view text) { diagnostics += text; });
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(diagnostics, "");
    // Parse keeps only the base name of the program path, so "/usr/sbin/velmo-realtime-av" becomes
    // "velmo-realtime-av".
    EXPECT_EQ(args.name, "velmo-realtime-av");
    EXPECT_EQ(args.pidFile, c.want.pidFile);
    EXPECT_EQ(args.trace, c.want.trace);
    EXPECT_EQ(args.printVersion, c.want.printVersion);
    EXPECT_EQ(args.installFChange, c.want.installFChange);
    EXPECT_EQ(args.cleanup, c.want.cleanup);
  }
}

// The exact text written for a rejected line or for help. Options appear in declaration order, not
// sorted, and the default PID file in the text comes from the name passed to Parse.
const std::string kUsage =
    "Usage of velmo-realtime-av:\n"
    "  -pid-file string\n"
    "    \tPath to PID file (default \"/var/run/velmo-realtime-av.pid\")\n"
    "  -version\n"
    "    \tReport scanner version and exit\n"
    "  -trace string\n"
    "    \tPath to trace log. Disables normal logging.\n"
    "  -install-fchange\n"
    "    \tInstall Tarnix file change and exit (valid only for Tarnix OS 7)\n"
    "  -cleanup\n"
    "    \tPerform cleanup of old notify jobs and exit\n";

// A rejected line returns a non-help error whose message is also written, followed by a newline
// and the whole usage. Examples: an unknown or abbreviated name, a text option with no value left,
// a switch given a value it cannot read as a boolean, three dashes, or an empty name before the
// equals sign.
TEST(ArgConfigParse, RejectedCommandLinesWriteTheMessageAndTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--vers"}, "flag provided but not defined: -vers"},  // no prefix matching
      {{"-pid"}, "flag provided but not defined: -pid"},
      {{"-trace"}, "flag needs an argument: -trace"},
      {{"-cleanup", "--pid-file"}, "flag needs an argument: -pid-file"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ArgConfig args;
    std::string diagnostics;
    common::Status parsed =
        args.Parse("velmo-realtime-av", c.args, [&](std::string_view text) { diagnostics += text; });
    ASSERT_FALSE(parsed);
    // Only help gets ErrHelp; this keeps a real error apart from a request for usage.
    EXPECT_FALSE(Is(parsed.error(), realtimeav::ErrHelp));
    EXPECT_EQ(parsed.error().Message(), c.error);
    // The diagnostics hold exactly one message line and then the usage, with nothing else written.
    EXPECT_EQ(diagnostics, c.error + "\n" + kUsage);
  }
}

// With -h or -help, given with one dash or two, Parse returns ErrHelp. It writes the usage with no
// message line in front of it.
TEST(ArgConfigParse, HelpWritesOnlyTheUsage) {
  for (const std::string help : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(help);
    ArgConfig args;
    std::string diagnostics;
    common::Status parsed = args.Parse("velmo-realtime-av", {help}, [&](std::string_view text) { diagnostics += text; });
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(Is(parsed.error(), realtimeav::ErrHelp));
    EXPECT_EQ(parsed.error().Message(), "flag: help requested");
    EXPECT_EQ(diagnostics, kUsage);
  }
}

// The default PID file is built from the base name: "./bin/other-name" gives name "other-name" and
// "/var/run/other-name.pid". Parse is called here without a diagnostics callback.
TEST(ArgConfigParse, DefaultPidFileFollowsTheProgramName) {
  ArgConfig args;
  ASSERT_TRUE(args.Parse("./bin/other-name", {}));
  EXPECT_EQ(args.name, "other-name");
  EXPECT_EQ(args.pidFile, "/var/run/other-name.pid");
}

}  // namespace
