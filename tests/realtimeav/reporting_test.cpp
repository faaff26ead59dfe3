// The daemon's reports, with its real fixed paths inside a private mount
// namespace: statistics reach the correlation service named in the daemon
// configuration, and the error-report endpoint is read from it at start.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/namespace_sandbox.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Program;

const std::string kDaemon = DAEMON_PATH;
const std::string kListsDir = "/etc/sysconfig/velmora/malware-filters-admin-conf/processed";
const std::string kDaemonConfig = "/etc/velmo-realtime-av/config.yaml";
const std::string kRegistration = "/etc/sysconfig/velmora/registration.json";

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

class DaemonReports : public testing_support::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    for (const char* list : {"basedirs-list.txt", "watched/av-internal.txt", "watched/av-admin.txt",
                             "ignored/av-internal.txt", "ignored/av-admin.txt"}) {
      WriteFile(kListsDir + "/" + list, "");
    }
  }
};

TEST_F(DaemonReports, StatisticsGoToTheConfiguredServiceEveryPeriod) {
  // After the sandbox: it must be entered while the test has one thread.
  testing_support::HttpServer service;
  WriteFile(kRegistration, R"({"server_id": "srv-1", "license": {"plan": "pro"}})");
  WriteFile(kDaemonConfig, "correlation_url: " + service.URL() + "\nerror_report_dsn: not-an-endpoint\n" +
                               "registration_file: " + kRegistration + "\nstatistics:\n  report_period: 200ms\n");

  common::Result<Program> daemon = Program::Start(kDaemon, {});
  ASSERT_TRUE(daemon) << daemon.error().Message();
  // The endpoint was read before error reporting was set up, whatever the level.
  common::Result<std::string> line = daemon->WaitForLine(Program::Stream::Stderr, "error while connecting to sentry", 10s);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_TRUE(line->ends_with("error while connecting to sentry: invalid DSN: invalid scheme")) << *line;

  std::optional<testing_support::HttpRequest> request = service.NextRequest(20s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/api/send-message");
  const nlohmann::json document = nlohmann::json::parse(request->body);
  EXPECT_EQ(document.at("method"), "REALTIME_AV_STATS");
  EXPECT_EQ(document.at("ver"), "0.8");
  EXPECT_EQ(document.at("server_id"), "srv-1");
  EXPECT_EQ(document.at("license"), (nlohmann::json{{"plan", "pro"}}));
  const nlohmann::json& payload = document.at("payload");
  EXPECT_EQ(payload.at("period"), 0.2);
  EXPECT_EQ(payload.at("watcher_type"), "inotify");
  EXPECT_EQ(payload.at("version"), "7.2.0-3");
  EXPECT_EQ(payload.at("purge_timestamp"), -62135596800);
  EXPECT_GT(payload.at("rss").get<uint64_t>(), 0u);
  EXPECT_EQ(payload.size(), 20u);
  EXPECT_EQ(payload.at("directories_not_watched"), 0);
  EXPECT_EQ(payload.at("catch_ups"), 0);

  daemon->Signal(SIGTERM);
  common::Result<int> status = daemon->WaitForExit(20s);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0) << daemon->Stderr();
}

}  // namespace
