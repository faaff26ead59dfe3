#include "logging/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "logging/logging.h"
#include "support/temp_dir.h"
#include "support/text_shape.h"

namespace logging {
namespace {

using logging_test::SplitLines;
using logging_test::WithoutStamp;

class ConfigureLoggingTest : public testing::Test {
 protected:
  void TearDown() override { logging_test::ResetLogging(); }
  testing_support::TempDir dir_;
};

TEST_F(ConfigureLoggingTest, TraceFileGetsStampedLinesAppendedAtTraceLevel) {
  dir_.Write("trace.log", "earlier run\n");
  configureLogging("velmo-test", dir_.Sub("trace.log"));
  EXPECT_EQ(CurrentLevel(), Level::Trace);
  Tracef("trace {}", 1);
  Error("error");

  const std::string text = testing_support::TempDir::Read(dir_.Sub("trace.log"));
  ASSERT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_EQ(WithoutStamp(lines[1]), "trace 1");
  EXPECT_EQ(WithoutStamp(lines[2]), "error");
}

// The trace names every tenant's files: no other user may read it, whatever
// the umask the daemon was started with.
TEST_F(ConfigureLoggingTest, NewTraceFileIsCreatedWithMode0600) {
  const mode_t savedMask = ::umask(0);
  configureLogging("velmo-test", dir_.Sub("trace.log"));
  ::umask(savedMask);
  struct stat status {};
  ASSERT_EQ(::stat(dir_.Sub("trace.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Rotation by copytruncate empties the file under the open descriptor: the
// next line must start the emptied file, not land at the old offset behind a
// hole of zero bytes.
TEST_F(ConfigureLoggingTest, TraceFileTruncatedInPlaceGetsTheNextLineAtItsStart) {
  const std::string path = dir_.Sub("trace.log");
  configureLogging("velmo-test", path);
  Info("before the rotation, a line long enough to leave a hole");
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  Info("after");

  const std::string text = testing_support::TempDir::Read(path);
  ASSERT_EQ(SplitLines(text).size(), 1u) << text;
  EXPECT_EQ(WithoutStamp(SplitLines(text)[0]), "after");
}

TEST_F(ConfigureLoggingTest, UnopenableTraceFileEndsTheProcessWithStatus2) {
  const std::string path = dir_.Sub("missing/trace.log");
  EXPECT_EXIT(configureLogging("velmo-test", path), testing::ExitedWithCode(2),
              testing::HasSubstr("failed to create trace file: open " + path + ": no such file or directory\n"));
}

TEST_F(ConfigureLoggingTest, SyslogGetsUntimedLinesWithPriorityTagAndPid) {
  logging_test::DatagramServer syslog(dir_);
  // The first socket has no listener; the next one is taken.
  configureLogging("velmo-test", "", {dir_.Sub("absent.sock"), syslog.Path()});
  EXPECT_EQ(CurrentLevel(), Level::Info);
  Trace("below the level");
  Infoln("hello", "syslog");

  // Facility 0 and severity notice make priority 5; the syslog's own stamp is
  // the only one, right after it.
  const std::optional<std::string> message = syslog.Receive();
  ASSERT_TRUE(message);
  const size_t stampSize = testing_support::kSyslogStampShape.size();
  ASSERT_TRUE(message->starts_with("<5>")) << *message;
  EXPECT_TRUE(testing_support::MatchesShape(message->substr(3, stampSize), testing_support::kSyslogStampShape))
      << *message;
  EXPECT_EQ(message->substr(3 + stampSize), fmt::format(" velmo-test[{}]: hello syslog", ::getpid()));
}

TEST_F(ConfigureLoggingTest, UnreachableSyslogSendsStampedLinesToStdout) {
  std::string written;
  {
    logging_test::StdoutCapture captured(dir_);
    configureLogging("velmo-test", "", {dir_.Sub("absent.sock")});
    Trace("below the level");
    Info("to stdout");
    written = captured.Finish();
  }
  EXPECT_EQ(CurrentLevel(), Level::Info);
  ASSERT_EQ(SplitLines(written).size(), 1u) << written;
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(WithoutStamp(SplitLines(written)[0]), "to stdout");
}

}  // namespace
}  // namespace logging
