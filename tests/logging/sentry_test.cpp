// Error reports delivered to a collector of the test's own on the loopback.
#include "logging/sentry.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "logging/capture.h"
#include "support/http_server.h"
#include "support/log_recorder.h"

namespace logging {
namespace {

using testing::AnyOf;
using testing::Eq;
using testing::HasSubstr;
using Json = nlohmann::json;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// The envelope's three lines: envelope header, item header, event.
std::vector<Json> EnvelopeLines(const std::string& body) {
  std::vector<Json> lines;
  for (const std::string& line : logging_test::SplitLines(body)) lines.push_back(Json::parse(line));
  return lines;
}

void ThrowingTask() { throw std::length_error("too long"); }

TEST(SentryDelivery, ErrorArrivesWithReleaseTagsBreadcrumbsAndStack) {
  testing_support::HttpServer collector;
  const std::string dsn = "http://" + std::string(kKey) + "@" + collector.URL().substr(7) + "/42";
  Init("7.2.0-3", SystemTags{"CentOS", "7", "3.10.0-1160", "cpanel"}, dsn);
  EnableCapture();
  PushEvent("starting");
  PushEvent("bad \xff byte");
  CaptureError(common::Errorf("failed to read scanner config: boom"));

  std::optional<testing_support::HttpRequest> request = collector.NextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/api/42/envelope/");
  EXPECT_EQ(request->headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_THAT(request->headers.at("x-sentry-auth"), HasSubstr(std::string("sentry_key=") + kKey));
  EXPECT_THAT(request->headers.at("x-sentry-auth"), HasSubstr("sentry_version=7"));

  const std::vector<Json> lines = EnvelopeLines(request->body);
  ASSERT_EQ(lines.size(), 3u);
  const Json& event = lines[2];
  EXPECT_EQ(lines[1].at("type"), "event");
  EXPECT_EQ(lines[0].at("event_id"), event.at("event_id"));
  EXPECT_EQ(event.at("event_id").get<std::string>().size(), 32u);
  EXPECT_EQ(event.at("release"), "7.2.0-3");
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("tags"), (Json{{"os", "centos 7"}, {"kernel", "3.10.0-1160"}, {"control_panel", "cpanel"}}));
  const Json& crumbs = event.at("breadcrumbs").at("values");
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].at("message"), "starting");
  EXPECT_EQ(crumbs[0].at("level"), "info");
  EXPECT_EQ(crumbs[0].at("type"), "Log");
  EXPECT_EQ(crumbs[1].at("message"), "bad \xEF\xBF\xBD byte");
  const Json& exception = event.at("exception").at("values").at(0);
  EXPECT_EQ(exception.at("value"), "failed to read scanner config: boom");
  const Json& frames = exception.at("stacktrace").at("frames");
  ASSERT_FALSE(frames.empty());
  // Oldest first: the test body is the last frame, main comes before it. With
  // debug information the frame carries the method's own name, without it the
  // symbol's, which names the test.
  EXPECT_THAT(frames.back().value("function", ""),
              AnyOf(HasSubstr("ErrorArrivesWithReleaseTagsBreadcrumbsAndStack"), Eq("TestBody")));
  bool sawMain = false;
  for (const Json& frame : frames) sawMain = sawMain || frame.value("function", "") == "main";
  EXPECT_TRUE(sawMain) << frames.dump();
}

TEST(SentryDelivery, PanicIsReportedAsFatalWithItsType) {
  testing_support::HttpServer collector;
  Init("7.2.0-3", SystemTags{}, "http://" + std::string(kKey) + "@" + collector.URL().substr(7) + "/prefix/7");
  EnableCapture();
  try {
    ThrowingTask();
  } catch (...) {
    CapturePanic();
  }
  std::optional<testing_support::HttpRequest> request = collector.NextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/prefix/api/7/envelope/");
  const Json event = EnvelopeLines(request->body).at(2);
  EXPECT_EQ(event.at("level"), "fatal");
  const Json& exception = event.at("exception").at("values").at(0);
  EXPECT_EQ(exception.at("type"), "std::length_error");
  EXPECT_EQ(exception.at("value"), "too long");
}

TEST(SentryDelivery, ACollectorThatDoesNotAnswerIsGivenUpOnInTime) {
  testing_support::HttpServer collector;
  collector.Answer(testing_support::HttpAnswer{.silent = true});
  DSN dsn = *ParseDSN("http://" + std::string(kKey) + "@" + collector.URL().substr(7) + "/1");
  const auto start = std::chrono::steady_clock::now();
  NewSentryDelivery(dsn, "7.2.0-3")->Deliver(ErrorReport{}, std::chrono::milliseconds(200));
  EXPECT_TRUE(collector.NextRequest());
  // Bounded by the delivery's time-out, not by the collector.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ParseDSN, EndpointsAndTheirFaults) {
  const struct {
    std::string dsn;
    std::string url;  // empty: the error below
    std::string error;
  } cases[] = {
      {"https://" + std::string(kKey) + "@errors.example.test/42", "https://errors.example.test/api/42/envelope/", ""},
      {"https://key:secret@errors.example.test:8443/sub/dir/9/", "https://errors.example.test:8443/sub/dir/api/9/envelope/", ""},
      {"ftp://key@host/1", "", "invalid DSN: invalid scheme"},
      {"not a dsn", "", "invalid DSN: invalid scheme"},
      {"https://host/1", "", "invalid DSN: empty username"},
      {"https://key@/1", "", "invalid DSN: empty host"},
      {"https://key@host", "", "invalid DSN: empty project id"},
      {"https://key@host/abc", "", "invalid DSN: invalid project id"},
  };
  for (const auto& c : cases) {
    common::Result<DSN> parsed = ParseDSN(c.dsn);
    if (c.url.empty()) {
      ASSERT_FALSE(parsed) << c.dsn;
      EXPECT_EQ(parsed.error().Message(), c.error);
    } else {
      ASSERT_TRUE(parsed) << c.dsn << ": " << parsed.error().Message();
      EXPECT_EQ(parsed->envelopeURL, c.url);
    }
  }
  EXPECT_EQ(ParseDSN("https://key:secret@host/1")->secretKey, "secret");
}

TEST(SentryInit, AMalformedEndpointIsReportedWhateverTheLevel) {
  testing_support::LogRecorder log;
  SetLevel(static_cast<Level>(5));  // above Error: nothing else is written
  Init("7.2.0-3", SystemTags{}, "https://" + std::string(kKey) + "@host/not-a-number");
  Errorf("not written");
  EXPECT_THAT(log.Lines(), testing::ElementsAre("error while connecting to sentry: invalid DSN: invalid project id"));
}

}  // namespace
}  // namespace logging
