#include "logging/logging.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "logging/outputs.h"
#include "support/temp_dir.h"

namespace logging {
namespace {

using logging_test::LineLog;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// A value that is not a text, printed by name, like a back-end identifier.
enum class BackEnd { Inotify };

// Counts how often a value was formatted, to prove that dropped messages are not built.
struct Counted {
  static inline int formatted = 0;
};

}  // namespace
}  // namespace logging

template <>
struct fmt::formatter<logging::BackEnd> : fmt::formatter<std::string_view> {
  auto format(logging::BackEnd, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("inotify", ctx);
  }
};

template <>
struct fmt::formatter<logging::Counted> : fmt::formatter<std::string_view> {
  auto format(logging::Counted, format_context& ctx) const {
    ++logging::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace logging {
namespace {

class LoggingTest : public testing::Test {
 protected:
  void SetUp() override { SetOutput(log_.Output()); }
  void TearDown() override { logging_test::ResetLogging(); }
  LineLog log_;
};

TEST_F(LoggingTest, DefaultLevelDropsTraceAndWritesInfoAndError) {
  EXPECT_EQ(CurrentLevel(), Level::Info);
  Trace("trace");
  Tracef("tracef {}", 1);
  Traceln("traceln");
  Info("info");
  Errorf("error {}", 2);
  EXPECT_THAT(log_.Lines(), ElementsAre("info", "error 2"));
}

TEST_F(LoggingTest, SetLevelMovesTheThreshold) {
  SetLevel(Level::Error);
  Infof("info");
  Error("error");
  SetLevel(Level::Trace);
  Traceln("trace");
  EXPECT_THAT(log_.Lines(), ElementsAre("error", "trace"));
}

TEST_F(LoggingTest, DroppedMessagesAreNotFormatted) {
  Counted::formatted = 0;
  Trace(Counted{});
  Tracef("{}", Counted{});
  Traceln(Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  Info(Counted{});
  EXPECT_EQ(Counted::formatted, 1);
}

TEST_F(LoggingTest, OperandsJoinLikeGo) {
  SetLevel(Level::Trace);
  const BackEnd api = BackEnd::Inotify;
  struct Case {
    std::function<void()> log;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[&] { Infoln("using", api); }, "using inotify"},
      {[&] { Trace("started ", api, " watcher"); }, "started inotify watcher"},
      {[&] { Trace("no", api, "blanks"); }, "noinotifyblanks"},
      {[&] { Info(1, 2, "x", 3, api, 4); }, "1 2x3 inotify 4"},
      {[&] { Error(std::string("a"), std::string_view("b"), "c"); }, "abc"},
      {[&] { Infoln(1, "a", 2); }, "1 a 2"},
      {[&] { Traceln(); }, ""},
      {[&] { Infof("{} of {}", 1, "two"); }, "1 of two"},
  };
  for (const Case& c : cases) c.log();
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.line);
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(LoggingTest, EachCallWritesExactlyOneLine) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("out.log");
  SetOutput(std::make_unique<StampedOutput>(common::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))));
  Info("with line end\n");
  Info("without line end");
  Infoln("println", "style");
  Errorf("{}\n", "formatted");
  const std::string text = testing_support::TempDir::Read(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> bodies;
  for (const std::string& line : logging_test::SplitLines(text)) bodies.push_back(logging_test::WithoutStamp(line));
  EXPECT_THAT(bodies, ElementsAre("with line end", "without line end", "println style", "formatted"));
}

void RunCleanupAtExit() {
  const char text[] = "clean-up ran\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
}

TEST(LoggingDeathTest, FatalWritesWhateverTheLevelAndExitsWithoutCleanUp) {
  logging_test::ResetLogging();
  EXPECT_EXIT(
      {
        std::atexit(RunCleanupAtExit);
        SetLevel(Level::Error);
        Fatalf("fatal {}", "failure");
      },
      testing::ExitedWithCode(1), testing::AllOf(HasSubstr("fatal failure\n"), Not(HasSubstr("clean-up ran"))));
  EXPECT_EXIT(Fatal("plain ", 1, 2), testing::ExitedWithCode(1), HasSubstr("plain 1 2\n"));
}

TEST(LoggingConcurrency, LinesOfSeveralTasksStayWhole) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("out.log");
  SetOutput(std::make_unique<StampedOutput>(
      common::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))));
  constexpr int kTasks = 4;
  constexpr int kLinesPerTask = 500;
  const std::string padding(200, 'x');
  {
    std::vector<std::jthread> tasks;
    for (int task = 0; task < kTasks; ++task) {
      tasks.emplace_back([&, task] {
        for (int line = 0; line < kLinesPerTask; ++line) Infof("task {} line {} {}", task, line, padding);
      });
    }
  }
  logging_test::ResetLogging();

  const std::vector<std::string> lines = logging_test::SplitLines(testing_support::TempDir::Read(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kTasks * kLinesPerTask));
  std::vector<int> nextLine(kTasks, 0);
  for (const std::string& line : lines) {
    const std::string body = logging_test::WithoutStamp(line);
    const int task = body.size() > 5 ? body[5] - '0' : -1;
    ASSERT_TRUE(task >= 0 && task < kTasks) << line;
    // Each task's lines whole and in its own order.
    ASSERT_EQ(body, fmt::format("task {} line {} {}", task, nextLine[task]++, padding));
  }
}

}  // namespace
}  // namespace logging
