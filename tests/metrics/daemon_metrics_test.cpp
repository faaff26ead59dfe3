// The daemon's metrics file as node-exporter's textfile collector reads it:
// the real binary in the namespace sandbox with metrics.textfile set, a
// customer's script, and the counts that follow it.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "support/daemon_sandbox.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Program;
using testing_support::TempDir;

constexpr uid_t kUser = 1000;
const std::string kSite = "/home/alice/public_html";
const std::string kDaemonConfig = "/etc/velmo-realtime-av/config.yaml";
const std::string kCollectorDir = "/run/velmo-test-textfile";
const std::string kTextfile = kCollectorDir + "/velmo_realtime_av.prom";

// The value of the sample line of name, when the file has one.
std::optional<uint64_t> Value(const std::string& text, const std::string& name) {
  std::smatch found;
  if (!std::regex_search(text, found, std::regex("(^|\n)" + name + " ([0-9]+)\n"))) return std::nullopt;
  return std::stoull(found[2]);
}

class DaemonMetrics : public testing_support::DaemonSandbox {
 protected:
  DaemonMetrics() : DaemonSandbox(DAEMON_PATH) {}

  Program StartWith(const std::string& textfile) {
    std::filesystem::create_directories(kCollectorDir);
    testing_support::WriteFile(kDaemonConfig, "metrics:\n  textfile: " + textfile + "\n");
    testing_support::WriteScannerLists();
    testing_support::WriteAgentConfig(true);
    testing_support::MakeUserDirectories(kSite, kUser);
    return Start();
  }

  // Waits until the file holds a value of name of at least least, looking
  // again at each rename into the collector's directory; the file's text.
  std::string WaitForValue(const std::string& name, uint64_t least, std::chrono::milliseconds timeout) {
    common::Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    EXPECT_GE(::inotify_add_watch(watch.Get(), kCollectorDir.c_str(), IN_MOVED_TO), 0);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string text = std::filesystem::exists(kTextfile) ? TempDir::Read(kTextfile) : "";
      if (Value(text, name).value_or(0) >= least) return text;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{.fd = watch.Get(), .events = POLLIN, .revents = 0};
      if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no " << name << " of " << least << " or more within " << timeout.count() << " ms:\n"
                      << text;
        return text;
      }
      char events[4096];
      while (::read(watch.Get(), events, sizeof events) > 0) {
      }
    }
  }
};

// Metrics are written every 10 s: the script's job reaches the file within
// one period of its flush. At the stop a last write says scanning has ended.
TEST_F(DaemonMetrics, AScriptWrittenByACustomerIsCountedInTheTextfile) {
  Program daemon = StartWith(kTextfile);
  EXPECT_NE(WaitForTrace("writing metrics to " + kTextfile + " every 10 s"), "");
  EXPECT_NE(WaitForTrace("first walk done: ", 30s), "");

  const std::string script = kSite + "/index.php";
  testing_support::WriteOwnedFile(script, "<?php echo 1;\n", kUser);
  ASSERT_TRUE(WaitForJobs({script}));
  const std::string text = WaitForValue("velmo_realtime_av_files_submitted_total", 1, 15s);
  EXPECT_GE(Value(text, "velmo_realtime_av_jobs_written_total").value_or(0), 1u);
  EXPECT_EQ(Value(text, "velmo_realtime_av_scanning"), 1u) << text;
  EXPECT_NE(text.find("# TYPE velmo_realtime_av_files_submitted_total counter\n"), std::string::npos);
  EXPECT_EQ(text.find("/home"), std::string::npos) << "a customer's path in the metrics:\n" << text;
  EXPECT_EQ(CountTrace("failed to write metrics"), 0u);

  daemon.Signal(SIGTERM);
  ExpectCleanExit(daemon);
  const std::string last = TempDir::Read(kTextfile);
  EXPECT_EQ(Value(last, "velmo_realtime_av_scanning"), 0u) << last;
  EXPECT_GE(Value(last, "velmo_realtime_av_files_submitted_total").value_or(0), 1u) << last;
  EXPECT_EQ(TempDir::List(kCollectorDir), std::vector<std::string>{"velmo_realtime_av.prom"});
}

// A relative name is refused at the start in the key's terms; the daemon
// scans all the same and writes no metrics anywhere.
TEST_F(DaemonMetrics, ARelativeTextfileIsAnErrorAndTheDaemonScansWithoutMetrics) {
  Program daemon = StartWith("velmo_realtime_av.prom");
  EXPECT_NE(WaitForTrace("failed to read realtime-av config " + kDaemonConfig +
                         ": metrics.textfile: \"velmo_realtime_av.prom\" is not an absolute path; no metrics are "
                         "written"),
            "");
  EXPECT_NE(WaitForTrace("first walk done: ", 30s), "");
  const std::string script = kSite + "/index.php";
  testing_support::WriteOwnedFile(script, "<?php echo 1;\n", kUser);
  EXPECT_TRUE(WaitForJobs({script}));
  daemon.Signal(SIGTERM);
  ExpectCleanExit(daemon);
  EXPECT_EQ(CountTrace("writing metrics to "), 0u);
  EXPECT_FALSE(std::filesystem::exists("/velmo_realtime_av.prom"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "velmo_realtime_av.prom"));
}

}  // namespace
