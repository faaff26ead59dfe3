// Error reports as the agent configuration leaves them when it turns them off:
// this test program never enables them.
#include <csignal>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "logging/capture.h"
#include "support/http_server.h"

namespace logging {
namespace {

using testing::HasSubstr;

class CaptureDisabledTest : public testing::Test {
 protected:
  void SetUp() override { Init("7.2.0-3", SystemTags{"centos", "7", "3.10.0", ""}, events_.Delivery()); }
  logging_test::EventLog events_;
};

TEST_F(CaptureDisabledTest, CaptureErrorfFormatsAndReturnsTheErrorOnly) {
  const common::Error error = CaptureErrorf("failed to read {}: {}", "config", 2);
  EXPECT_EQ(error.Message(), "failed to read config: 2");
  CaptureError(common::Errorf("boom"));
  PushEvent("crumb");
  EXPECT_TRUE(events_.Events().empty());
}

TEST(CaptureDisabled, NothingReachesTheCollector) {
  testing_support::HttpServer collector;
  Init("7.2.0-3", SystemTags{}, "http://0123456789abcdef0123456789abcdef@" + collector.URL().substr(7) + "/42");
  CaptureError(common::Errorf("boom"));
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    CapturePanic();
  }
  // Deliveries are synchronous: had one been made, the collector would have
  // recorded it before CaptureError returned.
  EXPECT_TRUE(collector.Requests().empty());
}

TEST_F(CaptureDisabledTest, RunTaskGivesTheBodysResult) {
  EXPECT_EQ(RunTask([] { return 7; }), 7);
  bool ran = false;
  RunTask([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(events_.Events().empty());
}

TEST(CaptureDisabledDeathTest, PanicEndsTheProcessWithoutReport) {
  EXPECT_EXIT(
      {
        Init("7.2.0-3", SystemTags{}, std::make_unique<logging_test::StderrDelivery>());
        RunTask([] { throw std::runtime_error("boom"); });
      },
      testing::KilledBySignal(SIGABRT),
      testing::AllOf(HasSubstr("terminate called after throwing an instance of 'std::runtime_error'"),
                     testing::Not(HasSubstr("reported"))));
}

}  // namespace
}  // namespace logging
