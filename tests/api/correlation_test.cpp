// The correlation client against a service of the test's own on the loopback.
#include "api/correlation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_command.h"
#include "support/http_server.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::HttpAnswer;
using testing_support::HttpRequest;
using Json = nlohmann::ordered_json;

const Json kPayload = Json{{"jobs_created", 2u}, {"path", "/home/a<b>.php"}};

class CorrelationTest : public testing::Test {
 protected:
  CorrelationAPI Client(CorrelationOptions options = {}, std::chrono::milliseconds timeout = 10s) {
    // The breaker reads this clock, so tests can pass its open time without waiting.
    options.now = [this] { return now_; };
    // "7.1-2" is the agent version, and it is sent as rpm_ver.
    return NewCorrelationAPI(http::Client(timeout), server_.URL(), "7.1-2", std::move(options));
  }

  testing_support::HttpServer server_;
  testing_support::TempDir dir_;
  testing_support::LogRecorder log_;
  common::Clock::time_point now_ = common::Clock::now();
};

TEST_F(CorrelationTest, PostsTheRequestDocument) {
  // The Trace level is set so that the success line "REALTIME_AV_STATS ok" gets logged.
  logging::SetLevel(logging::Level::Trace);
  dir_.Write("registration.json",
             R"({"server_id": "srv-7", "license": {"type": "pro", "id": 12, "until": null}, "other": 1})");
  server_.Answer(HttpAnswer{.status = 200, .body = "whatever"});
  CorrelationAPI client = Client({.registrationFile = dir_.Sub("registration.json")});
  ASSERT_TRUE(client.Send("REALTIME_AV_STATS", kPayload));

  const std::vector<HttpRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/send-message");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // The keys come in a fixed order, with server_id last, and the body ends with a newline.
  EXPECT_EQ(requests[0].body,
            R"({"rpm_ver":"7.1-2","license":{"type": "pro", "id": 12, "until": null},"method":"REALTIME_AV_STATS",)"
            R"("payload":{"jobs_created":2,"path":"/home/a\u003cb\u003e.php"},"ver":"0.8","server_id":"srv-7"})"
            "\n");
  EXPECT_THAT(log_.Lines(), ElementsAre("REALTIME_AV_STATS ok"));
}

// The record reaches the service as the suite wrote it: large integers,
// number spellings, escapes, duplicate keys, blanks and line ends included.
TEST_F(CorrelationTest, TheRegistrationRecordIsSplicedByteForByte) {
  // The record's integer, number spellings, escapes and duplicate keys are all forms that a JSON
  // parser might rewrite if it were parsed and written back.
  const std::string record =
      "{\"id\": 12345678901234567890123, \"rate\": 1.50, \"big\": 1.0e+2, \"neg\": -0,\n"
      "  \"name\": \"caf\\u00e9 <&>\", \"dup\": 1, \"dup\": 2, \"nested\": {\"a\": [1, {\"b\": \"}\"}]}}";
  // "license" appears twice, and the later one, the record, is the one expected in the body.
  dir_.Write("registration.json", "{\"license\": {\"old\": 1}, \"server_id\": \"srv-7\",\n \"license\" : " +
                                      record + " }\n");
  server_.Answer(HttpAnswer{.status = 200, .body = ""});
  CorrelationAPI client = Client({.registrationFile = dir_.Sub("registration.json")});
  ASSERT_TRUE(client.Send("REALTIME_AV_STATS", Json::object()));
  const std::vector<HttpRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"rpm_ver":"7.1-2","license":)" + record +
                                  R"(,"method":"REALTIME_AV_STATS","payload":{},"ver":"0.8","server_id":"srv-7"})"
                                  "\n");
}

TEST_F(CorrelationTest, WithoutRegistrationTheLicenseIsEmptyAndTheServerIdLeftOut) {
  // With no registration file the license is {} and there is no server_id; an empty method leaves
  // the "method" key out entirely.
  CorrelationAPI unregistered = Client();
  ASSERT_TRUE(unregistered.Send("", Json::object()));
  CorrelationAPI missing = Client({.registrationFile = dir_.Sub("absent.json")});
  ASSERT_TRUE(missing.Send("REALTIME_AV_STATS", Json::object()));
  // A license that is an array is refused, so neither it nor the server id is sent, and the log
  // line does not quote them.
  dir_.Write("bad.json", R"({"server_id": "secret-id", "license": [1]})");
  CorrelationAPI bad = Client({.registrationFile = dir_.Sub("bad.json")});
  ASSERT_TRUE(bad.Send("REALTIME_AV_STATS", Json::object()));

  const std::vector<HttpRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "{\"rpm_ver\":\"7.1-2\",\"license\":{},\"payload\":{},\"ver\":\"0.8\"}\n");
  const std::string expected =
      "{\"rpm_ver\":\"7.1-2\",\"license\":{},\"method\":\"REALTIME_AV_STATS\",\"payload\":{},\"ver\":\"0.8\"}\n";
  EXPECT_EQ(requests[1].body, expected);
  EXPECT_EQ(requests[2].body, expected);
  // Both registration failures are logged, but neither one fails the send.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("failed to read registration file: open " + dir_.Sub("absent.json") +
                              ": no such file or directory",
                          "failed to read registration file: " + dir_.Sub("bad.json") +
                              ": \"license\" is not an object"));
}

TEST(ReadRegistration, RefusesOtherShapesWithoutQuotingThem) {
  testing_support::TempDir dir;
  // The four contents are text that is not JSON, an array, a numeric server_id and an empty file.
  for (const std::string& content : {std::string("not json secret"), std::string("[\"secret\"]"),
                                     std::string(R"({"server_id": 5})"), std::string("")}) {
    dir.Write("r.json", content);
    common::Result<Registration> read = ReadRegistration(dir.Sub("r.json"));
    ASSERT_FALSE(read) << content;
    // What the error says beside the file's path.
    std::string message = read.error().Message();
    // The path is cut off first, since the temporary directory's name could itself contain the
    // text being checked for.
    message.erase(0, dir.Sub("r.json").size());
    EXPECT_THAT(message, testing::Not(HasSubstr("secret"))) << content;
    EXPECT_THAT(message, testing::Not(HasSubstr("5"))) << content;
  }
}

// A 500 status fails at once without a retry: one request for each call.
TEST_F(CorrelationTest, BadStatusFailsAfterOneAttemptAndThreeOpenTheBreaker) {
  server_.Answer(HttpAnswer{.status = 500, .body = "busy"});
  CorrelationAPI client = Client();
  for (int i = 0; i < 3; ++i) {
    common::Status sent = client.Send("REALTIME_AV_STATS", kPayload);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "error response: 500, busy");
    EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(i + 1));
  }

  // At 59 seconds the breaker is still open, and no request reaches the server.
  now_ += 59s;
  common::Status refused = client.Send("REALTIME_AV_STATS", kPayload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "circuit breaker is open");
  EXPECT_EQ(server_.Requests().size(), 3u);

  // At 60 seconds a call goes through again, and it succeeds.
  now_ += 1s;
  server_.Answer(HttpAnswer{.status = 200});
  EXPECT_TRUE(client.Send("REALTIME_AV_STATS", kPayload));
  EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST_F(CorrelationTest, OpenTimeIsASetting) {
  server_.Answer(HttpAnswer{.status = 503});
  // breakerOpenTime replaces the 60 seconds, so after 5 seconds a call goes through.
  CorrelationAPI client = Client({.breakerOpenTime = 5s});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client.Send("M", kPayload));
  now_ += 5s;
  server_.Answer(HttpAnswer{.status = 200});
  EXPECT_TRUE(client.Send("M", kPayload));
}

TEST_F(CorrelationTest, ATimeOutIsTriedOnceMoreAfterThePause) {
  logging::SetLevel(logging::Level::Trace);
  // The server never answers, so each attempt ends at the client's 200 ms timeout.
  server_.Answer(HttpAnswer{.silent = true});
  CorrelationAPI client = Client({.retryPause = 300ms}, 200ms);
  common::Status sent = client.Send("REALTIME_AV_STATS", kPayload);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(common::Is(sent.error(), http::ErrTimeout)) << sent.error().Message();
  EXPECT_THAT(sent.error().Message(), HasSubstr("Post \"" + server_.URL() + "/api/send-message\": "));

  const std::vector<HttpRequest> requests = server_.Requests();
  // Exactly two requests reach the server: the first one and a single retry with the same body.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].body.size(), std::stoul(requests[0].headers.at("content-length")));
  EXPECT_EQ(requests[0].body.back(), '\n');
  // The retry is sent no sooner than the 300 ms pause after the first request.
  EXPECT_GE(requests[1].received - requests[0].received, 300ms);

  const std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("failed to send: Post \""));
  EXPECT_THAT(lines[0], testing::EndsWith(", retrying in 300ms seconds"));
}

TEST_F(CorrelationTest, ARefusedConnectionIsNotRetried) {
  // Connecting to port 1 is refused. If it were retried, the one-hour pause would hold the test
  // up.
  CorrelationAPI client =
      NewCorrelationAPI(http::Client(10s), "http://127.0.0.1:1", "unknown", {.retryPause = 1h});
  common::Status sent = client.Send("REALTIME_AV_STATS", kPayload);
  ASSERT_FALSE(sent);
  EXPECT_FALSE(common::Is(sent.error(), http::ErrTimeout));
  EXPECT_THAT(sent.error().Message(), testing::StartsWith("Post \"http://127.0.0.1:1/api/send-message\": "));
}

TEST_F(CorrelationTest, BreakerHasItsName) {
  CorrelationAPI client = Client();
  EXPECT_EQ(client.Breaker().Name(), "\xD0\xA1orrelationAPIBreaker");
}

TEST_F(CorrelationTest, AgentVersionFromThePackageOrUnknown) {
  testing_support::FakeCommands commands;
  // The fake commands give no output, so the version lookup fails, leaving the version "unknown"
  // and logging the failure.
  CorrelationAPI without = BuildCorrelationAPI(server_.URL(), 10s, {}, commands.Factory());
  EXPECT_EQ(without.AgentVersion(), "unknown");
  EXPECT_THAT(log_.Lines(), ElementsAre("failed to detect version of velmora-firewall package: exec: "
                                        "\"dpkg-query\": executable file not found in $PATH"));
  ASSERT_TRUE(without.Send("REALTIME_AV_STATS", Json::object()));
  EXPECT_THAT(server_.Requests().back().body, testing::StartsWith(R"({"rpm_ver":"unknown",)"));

  // Once rpm answers, its output becomes the agent version.
  commands.OnOutput("rpm", "3.4.5-1.el7");
  EXPECT_EQ(BuildCorrelationAPI(server_.URL(), 10s, {}, commands.Factory()).AgentVersion(), "3.4.5-1.el7");
}

}  // namespace
}  // namespace api
