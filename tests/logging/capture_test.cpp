// Error reports switched on, as the entry does when the agent configuration
// allows them.
#include "logging/capture.h"

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "logging/logging.h"
#include "logging/setup.h"
#include "support/temp_dir.h"

namespace logging {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

// The os tag joins name and version in lowercase ("centos 7"), while kernel and control panel are
// passed as given.
const SystemTags kTags{"CentOS", "7", "3.10.0-1160", "cpanel"};

// Keeps the breadcrumbs' messages in their original order.
std::vector<std::string> Messages(const std::vector<Breadcrumb>& breadcrumbs) {
  std::vector<std::string> messages;
  for (const Breadcrumb& b : breadcrumbs) messages.push_back(b.message);
  return messages;
}

class CaptureTest : public testing::Test {
 protected:
  // Reports are delivered only once capture is enabled after Init.
  void SetUp() override {
    Init("7.2.0-3", kTags, events_.Delivery());
    EnableCapture();
  }
  // Resets the global logging state, since several tests repoint outputs with configureLogging.
  void TearDown() override { logging_test::ResetLogging(); }

  // The one event delivered so far.
  ErrorReport OnlyEvent() const {
    // Records a failure unless exactly one report arrived, and returns an empty report when there
    // is none, so callers never read past an empty list.
    const std::vector<ErrorReport> events = events_.Events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? ErrorReport{} : events.front();
  }

  logging_test::EventLog events_;
  testing_support::TempDir dir_;
};

TEST_F(CaptureTest, ErrorEventCarriesReleaseTagsAndWrappedLines) {
  logging_test::LineLog lines;
  // Lines written through the sentry wrapper become breadcrumbs. Trace is below the level, so it
  // is neither printed nor kept.
  SetOutput(NewSentryWrapper(lines.Output()));
  Info("hello");
  Trace("below the level");
  CaptureError(common::Errorf("boom"));

  EXPECT_THAT(lines.Lines(), ElementsAre("hello"));
  const ErrorReport event = OnlyEvent();
  EXPECT_EQ(event.message, "boom");
  EXPECT_FALSE(event.panic);
  EXPECT_EQ(event.release, "7.2.0-3");
  EXPECT_THAT(event.tags, ElementsAre(Pair("control_panel", "cpanel"), Pair("kernel", "3.10.0-1160"),
                                      Pair("os", "centos 7")));
  ASSERT_EQ(event.breadcrumbs.size(), 1u);
  EXPECT_EQ(event.breadcrumbs[0].message, "hello");
  EXPECT_EQ(event.breadcrumbs[0].level, "info");
  EXPECT_EQ(event.breadcrumbs[0].type, "Log");
  // Each delivery is made with kDeliveryTimeout.
  EXPECT_THAT(events_.Timeouts(), ElementsAre(kDeliveryTimeout));
}

TEST_F(CaptureTest, KernelTagOnlyWhenKnown) {
  // With no kernel known, the kernel tag is left out entirely, while an empty control panel is
  // still sent as "".
  Init("7.2.0-3", SystemTags{"ubuntu", "22.04", std::nullopt, ""}, events_.Delivery());
  CaptureError(common::Errorf("boom"));
  EXPECT_THAT(OnlyEvent().tags, ElementsAre(Pair("control_panel", ""), Pair("os", "ubuntu 22.04")));
}

TEST_F(CaptureTest, CaptureErrorfReportsAndReturns) {
  const common::Error error = CaptureErrorf("failed {}", 3);
  EXPECT_EQ(error.Message(), "failed 3");
  EXPECT_EQ(OnlyEvent().message, "failed 3");
}

TEST_F(CaptureTest, OnlyTheLatestBreadcrumbsAreKept) {
  std::vector<std::string> expected;
  // Of 35 breadcrumbs only the latest 30 are kept, so "5" to "34" remain.
  for (int i = 0; i < 35; ++i) {
    PushEvent(std::to_string(i));
    if (i >= 5) expected.push_back(std::to_string(i));
  }
  CaptureError(common::Errorf("boom"));
  EXPECT_EQ(Messages(OnlyEvent().breadcrumbs), expected);
}

TEST_F(CaptureTest, LinesOutsideASentryWrapperAreNoBreadcrumbs) {
  Info("to standard error");
  // Neither the standard-error line nor the trace-file line passes through a sentry wrapper, so
  // neither becomes a breadcrumb.
  configureLogging("velmo-test", dir_.Sub("trace.log"));
  Trace("to the trace file");
  CaptureError(common::Errorf("boom"));
  EXPECT_TRUE(OnlyEvent().breadcrumbs.empty());
  EXPECT_THAT(testing_support::TempDir::Read(dir_.Sub("trace.log")), HasSubstr("to the trace file\n"));
}

TEST_F(CaptureTest, SyslogAndStdoutLinesAreBreadcrumbs) {
  logging_test::DatagramServer syslog(dir_);
  // The second configuration names a socket that does not exist, and its line is captured on
  // standard output. Both lines become breadcrumbs, in order.
  configureLogging("velmo-test", "", {syslog.Path()});
  Info("via syslog");
  ASSERT_TRUE(syslog.Receive());
  {
    logging_test::StdoutCapture captured(dir_);
    configureLogging("velmo-test", "", {dir_.Sub("absent.sock")});
    Info("via stdout");
    EXPECT_THAT(captured.Finish(), HasSubstr("via stdout\n"));
  }
  CaptureError(common::Errorf("boom"));
  EXPECT_THAT(Messages(OnlyEvent().breadcrumbs), ElementsAre("via syslog", "via stdout"));
}

TEST_F(CaptureTest, PanicIsTheExceptionBeingHandled) {
  // Outside a catch there is no exception being handled, so nothing is reported.
  CapturePanic();  // no exception: a task that ends normally
  EXPECT_EQ(RunTask([] { return 1; }), 1);
  EXPECT_TRUE(events_.Events().empty());

  try {
    throw std::runtime_error("boom");
  } catch (...) {
    CapturePanic();
  }
  const ErrorReport event = OnlyEvent();
  EXPECT_TRUE(event.panic);
  EXPECT_EQ(event.exceptionType, "std::runtime_error");
  EXPECT_EQ(event.message, "boom");
}

TEST(CaptureDeathTest, PanicIsReportedThenEndsTheProcess) {
  // The exception escaping RunTask is reported first, and then the process still terminates with
  // SIGABRT.
  EXPECT_EXIT(
      {
        Init("7.2.0-3", kTags, std::make_unique<logging_test::StderrDelivery>());
        EnableCapture();
        RunTask([] { throw std::out_of_range("index 9"); });
      },
      testing::KilledBySignal(SIGABRT),
      testing::ContainsRegex("reported panic std::out_of_range: index 9\n"
                             "terminate called after throwing an instance of 'std::out_of_range'"));
}

void ThrowInvalid() { throw std::invalid_argument("bad value"); }
// An exception leaving a noexcept function calls std::terminate directly, outside any task.
void EscapesNoexcept() noexcept { ThrowInvalid(); }

TEST(CaptureDeathTest, TerminateOutsideATaskIsReportedToo) {
  EXPECT_EXIT(
      {
        Init("7.2.0-3", kTags, std::make_unique<logging_test::StderrDelivery>());
        EnableCapture();
        EscapesNoexcept();
      },
      testing::KilledBySignal(SIGABRT),
      testing::ContainsRegex("reported panic std::invalid_argument: bad value\n"
                             "terminate called after throwing an instance of 'std::invalid_argument'"));
  // A bare std::terminate is reported under the type name std::terminate, with the standard
  // message.
  EXPECT_EXIT(
      {
        Init("7.2.0-3", kTags, std::make_unique<logging_test::StderrDelivery>());
        EnableCapture();
        std::terminate();
      },
      testing::KilledBySignal(SIGABRT),
      testing::ContainsRegex("reported panic std::terminate: terminate called without an active exception\n"));
}

}  // namespace
}  // namespace logging
