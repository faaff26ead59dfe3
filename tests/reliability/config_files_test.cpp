// Configuration files of the wrong kind, put where the daemon reads its agent
// configuration, its own config.yaml and its path lists: a link to /dev/zero,
// a FIFO nobody writes, a file far too large. Each is refused as unreadable,
// naming the file, at start and (for the agent configuration, the one file
// the daemon reads again) at a SIGHUP; the daemon neither hangs, nor grows,
// nor ignores the SIGTERM that follows.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/daemon_sandbox.h"
#include "support/program.h"

namespace {

using namespace std::chrono_literals;
using testing_support::kAgentConfigFile;
using testing_support::kScannerListsDir;
using testing_support::Program;

const std::string kDaemonConfigFile = "/etc/velmo-realtime-av/config.yaml";
const std::string kWatchedList = kScannerListsDir + "/watched/av-internal.txt";
// Far beyond any file's limit; sparse, so it costs the sandbox nothing.
constexpr off_t kHugeSize = off_t{1} << 30;
// The daemon's peak resident size stays far below kHugeSize: the file was not read.
constexpr size_t kPeakLimitKiB = 128 * 1024;

enum class Kind { LinkToDevZero, Fifo, Huge };

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::LinkToDevZero: return "LinkToDevZero";
    case Kind::Fifo: return "Fifo";
    case Kind::Huge: return "Huge";
  }
  return "";
}

void PrintTo(Kind kind, std::ostream* os) { *os << KindName(kind); }

// The file of that kind at path, in place of whatever was there.
void PutBadFile(const std::string& path, Kind kind) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  switch (kind) {
    case Kind::LinkToDevZero:
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
      break;
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
      break;
    case Kind::Huge:
      std::ofstream(path).put('a');
      ASSERT_EQ(::truncate(path.c_str(), kHugeSize), 0) << path;
      break;
  }
}

// How the reader names the fault.
std::string Reason(Kind kind, size_t limit) {
  if (kind == Kind::Huge) return "file too large (more than " + std::to_string(limit) + " bytes)";
  return "not a regular file";
}

size_t PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

class BadFiles : public testing_support::DaemonSandbox {
 protected:
  BadFiles() : DaemonSandbox(DAEMON_PATH) {}

  void SetUp() override {
    DaemonSandbox::SetUp();
    if (IsSkipped()) return;
    testing_support::WriteScannerLists();
    testing_support::WriteAgentConfig(false);
  }

  void ExpectSmall(const Program& daemon) {
    EXPECT_LT(PeakKiB(daemon.Pid()), kPeakLimitKiB);
  }
};

// Where a bad file lies at start, what the daemon says of it, and whether it
// still becomes the service (a file it can do without) or waits for a good
// one (the path lists) and is ended by the signal's default action.
struct AtStart {
  std::string path;
  std::string line;  // the trace line's start, the file's path and reason follow
  size_t limit;
  bool serves;
};

void PrintTo(const AtStart& file, std::ostream* os) { *os << file.path; }


class BadFileAtStart : public BadFiles, public testing::WithParamInterface<std::tuple<AtStart, Kind>> {};

TEST_P(BadFileAtStart, IsReportedAsUnreadableAndATermStillEndsTheDaemon) {
  const auto& [file, kind] = GetParam();
  PutBadFile(file.path, kind);
  Program daemon = Start();
  WaitForTrace(file.line + "read " + file.path + ": " + Reason(kind, file.limit));
  if (file.serves) {
    WaitForTrace("realtime scanner is not running, as expected");
    ExpectSmall(daemon);
    daemon.Signal(SIGTERM);
    ExpectCleanExit(daemon);
  } else {
    ExpectSmall(daemon);
    daemon.Signal(SIGTERM);
    common::Result<int> status = daemon.WaitForExit(10s);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 128 + SIGTERM);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileAtStart,
    testing::Combine(testing::Values(AtStart{kAgentConfigFile, "failed to read Velmora config: ", 4 << 20, true},
                                     AtStart{kDaemonConfigFile, "failed to read realtime-av config " + kDaemonConfigFile + ": ", 4 << 20, true},
                                     AtStart{kWatchedList, "failed to read scanner config: ", 32 << 20, false}),
                     testing::Values(Kind::LinkToDevZero, Kind::Fifo, Kind::Huge)),
    [](const testing::TestParamInfo<BadFileAtStart::ParamType>& info) {
      const std::string& path = std::get<0>(info.param).path;
      const std::string file = path == kAgentConfigFile ? "AgentConfig" : path == kDaemonConfigFile ? "DaemonConfig"
                                                                                                   : "PathList";
      return file + KindName(std::get<1>(info.param));
    });

class BadAgentConfigAtReload : public BadFiles, public testing::WithParamInterface<Kind> {};

// The first check after the start reads the file whatever its time: the
// SIGHUP alone makes the daemon look.
TEST_P(BadAgentConfigAtReload, IsReportedAndChangesNothing) {
  Program daemon = Start();
  WaitForTrace("realtime scanner is not running, as expected");
  PutBadFile(kAgentConfigFile, GetParam());
  daemon.Signal(SIGHUP);
  WaitForTrace("failed to read Velmora config: read " + kAgentConfigFile + ": " + Reason(GetParam(), 4 << 20));
  ExpectSmall(daemon);
  EXPECT_EQ(CountTrace("realtime scanner is not running, as expected"), 1u);  // nothing delivered
  daemon.Signal(SIGTERM);
  ExpectCleanExit(daemon);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadAgentConfigAtReload,
                         testing::Values(Kind::LinkToDevZero, Kind::Fifo, Kind::Huge),
                         [](const testing::TestParamInfo<Kind>& info) { return KindName(info.param); });

}  // namespace
