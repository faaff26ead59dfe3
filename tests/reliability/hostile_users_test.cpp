// Hostile users against the realtime scanner on the real back-ends: strange
// names, and strange objects swapped in for files being reported. None may
// stall the scanner, and no root-owned file, nor anything but a regular file,
// may be handed to the resident scanner.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "common/text.h"
#include "quarvel/job.h"
#include "scanner/realtime_scanner.h"
#include "support/log_recorder.h"
#include "support/namespace_sandbox.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;
// Below the sandbox's /home tmpfs, under a name of its own: the fanotify
// back-end marks the mounts of every namespace, other tests' files included.
const std::string kBase = "/home/velmo-hostile-e2e";
const std::string kAliceDir = kBase + "/alice";  // a base directory: passes the prefilter unread
const std::string kBobDir = kBase + "/bob";      // read by the prefilter
const std::string kStage = kBase + "/.stage";    // not watched: objects are made here, then renamed in
const std::string kRootFile = kBase + "/root-owned.php";
constexpr std::string_view kScript = "<?php eval($_POST['x']); ?>\n";
// How long a file may take from its close to its job: one flush period and
// ample room for a loaded machine.
constexpr auto kPrompt = 10s;

std::string Errno() { return std::strerror(errno); }

// Writes a regular file in place, owned by owner from before its first byte,
// so that its one close after writing is reported as that user's.
void WriteUserFile(const std::string& path, uid_t owner) {
  common::Fd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << common::Quote(path) << ": " << Errno();
  ASSERT_EQ(::fchown(fd.Get(), owner, owner), 0) << Errno();
  ASSERT_EQ(::write(fd.Get(), kScript.data(), kScript.size()), static_cast<ssize_t>(kScript.size())) << Errno();
}

void MakeUserDir(const std::string& path, uid_t owner) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path << ": " << Errno();
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << Errno();
}

// A path of exactly 4,095 bytes below dir (the longest the kernel takes),
// its directories made and owned by owner; the file itself is not made.
std::string LongestPath(const std::string& dir, uid_t owner) {
  std::string path = dir;
  constexpr size_t kLongest = 4095;
  while (kLongest - path.size() > 255 + 1) {
    path += "/" + std::string(200, 'd');
    MakeUserDir(path, owner);
  }
  path += "/" + std::string(kLongest - path.size() - 1, 'f');
  return path;
}

// One kind of object a user puts where a reported file was.
struct Swap {
  std::string name;
  // Makes the object at `at`; `final` is where it will be renamed to, `other`
  // a directory of another user.
  std::function<void(const std::string& at, const std::string& final, const std::string& other)> make;
};

const std::vector<Swap>& Swaps() {
  static const std::vector<Swap> swaps = {
      {"fifo", [](const std::string& at, auto&, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << Errno(); }},
      {"socket",
       [](const std::string& at, auto&, auto&) {
         common::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.size(), sizeof(address.sun_path));
         std::memcpy(address.sun_path, at.data(), at.size());
         ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << Errno();
       }},
      // What /dev/zero is: a user cannot make one, but may own one made for a container.
      {"device",
       [](const std::string& at, auto&, auto&) {
         ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0) << Errno();
       }},
      {"link-to-root-file",
       [](const std::string& at, auto&, auto&) { ASSERT_EQ(::symlink(kRootFile.c_str(), at.c_str()), 0) << Errno(); }},
      {"link-to-dev-zero",
       [](const std::string& at, auto&, auto&) { ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0) << Errno(); }},
      {"link-to-other-user-dir",
       [](const std::string& at, auto&, const std::string& other) {
         ASSERT_EQ(::symlink(other.c_str(), at.c_str()), 0) << Errno();
       }},
      {"link-loop",
       [](const std::string& at, const std::string& final, auto&) {
         ASSERT_EQ(::symlink(final.c_str(), at.c_str()), 0) << Errno();
       }},
  };
  return swaps;
}

// The hand-off to real notify jobs in the job directory, which first records
// what each path was at that moment.
class CheckingHandoff {
 public:
  scanner::Handoff Make() {
    return scanner::Handoff{[this](std::span<const std::string> paths) {
                              std::vector<std::string> unfit;
                              for (const std::string& path : paths) {
                                struct stat status {};
                                if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
                                    status.st_uid == 0) {
                                  unfit.push_back(path);
                                }
                              }
                              common::Status written = quarvel::CreateNotifyJob(paths);
                              {
                                std::lock_guard lock(mutex_);
                                unfit_.insert(unfit_.end(), unfit.begin(), unfit.end());
                                if (written) submitted_.insert(paths.begin(), paths.end());
                              }
                              changed_.notify_all();
                              return written;
                            },
                            [] { return common::Status{}; }};
  }
  // Whether every path of expected is in a written job within kPrompt.
  bool WaitFor(const std::set<std::string>& expected) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPrompt, [&] {
      return std::includes(submitted_.begin(), submitted_.end(), expected.begin(), expected.end());
    });
  }
  std::set<std::string> Submitted() {
    std::lock_guard lock(mutex_);
    return submitted_;
  }
  // Paths that were not a regular file of a user when handed over.
  std::vector<std::string> Unfit() {
    std::lock_guard lock(mutex_);
    return unfit_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> submitted_;
  std::vector<std::string> unfit_;
};

// The paths of every job in the job directory.
std::set<std::string> JobDirectoryPaths() {
  std::set<std::string> paths;
  for (const std::string& name : testing_support::TempDir::List(std::string(quarvel::notifyDir))) {
    EXPECT_TRUE(name.ends_with(quarvel::jobSuffix)) << name;
    common::Result<std::string> content = common::ReadFile(std::string(quarvel::notifyDir) + name);
    EXPECT_TRUE(content) << name;
    quarvel::Job job;
    if (!content || !job.UnmarshalJSON(*content)) {
      ADD_FAILURE() << "unreadable job " << name;
      continue;
    }
    paths.insert(job.Files.begin(), job.Files.end());
  }
  return paths;
}

class HostileUsers : public testing_support::SandboxTest, public ::testing::WithParamInterface<watcher::API> {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::mkdir(kBase.c_str(), 0755), 0) << Errno();
    MakeUserDir(kAliceDir, kAlice);
    MakeUserDir(kBobDir, kBob);
    ASSERT_EQ(::mkdir(kStage.c_str(), 0700), 0) << Errno();
    WriteUserFile(kRootFile, 0);  // root's own
    logging::SetLevel(logging::Level::Trace);

    scanner::ScannerConfig config;
    config.basedirs = {kAliceDir};
    config.watchedAdmin = {kAliceDir + "/", kBobDir + "/"};
    config.ignoredInternal = "^$";
    config.ignoredAdmin = "^$";
    scanner_ = std::make_unique<scanner::RealtimeScanner>(std::make_shared<scanner::Prefilter>(config.basedirs), config,
                                                          scanner::BuildWatcherChain, handoff_.Make());
    scanner_->SetScanRoot(kBase);
    scanner_->SetPathsSampling({1, 1000});
    common::Result<watcher::API> started = scanner_->Start(GetParam());
    ASSERT_TRUE(started) << started.error().Message();
    ASSERT_EQ(*started, GetParam());
  }
  void TearDown() override {
    if (scanner_) scanner_->Stop();
  }

  // Waits for the scanner's event task to collect path.
  void WaitCollected(const std::string& path) {
    const std::string wanted = "scanner event " + path;
    const auto deadline = std::chrono::steady_clock::now() + kPrompt;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = logs_.NextLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (line == wanted) return;
    }
    // The recorder's channel drops lines beyond its room (it keeps them all):
    // under a flood of other lines the wanted one may only be among those kept.
    const std::vector<std::string> kept = logs_.Lines();
    if (std::find(kept.begin(), kept.end(), wanted) != kept.end()) return;
    FAIL() << "not collected: " << common::Quote(path);
  }

  testing_support::LogRecorder logs_;
  CheckingHandoff handoff_;
  std::unique_ptr<scanner::RealtimeScanner> scanner_;
};

TEST_P(HostileUsers, StrangeNamesReachJobsByteForByte) {
  std::set<std::string> expected;
  for (const auto& [dir, owner] : {std::pair{kAliceDir, kAlice}, std::pair{kBobDir, kBob}}) {
    for (const std::string name : {"new\nline.php", "quotes \"'`$(x).php", "not-utf8-\xff\xfe\xc3.php", "back\\slash\t.php",
                                   "%s%n{}.php", " .php"}) {
      expected.insert(dir + "/" + name);
    }
  }
  expected.insert(LongestPath(kAliceDir, kAlice));
  for (const std::string& path : expected) WriteUserFile(path, path.starts_with(kAliceDir) ? kAlice : kBob);

  ASSERT_TRUE(handoff_.WaitFor(expected)) << "submitted: " << handoff_.Submitted().size();
  EXPECT_EQ(handoff_.Unfit(), std::vector<std::string>{});
  const std::set<std::string> inJobs = JobDirectoryPaths();
  EXPECT_TRUE(std::includes(inJobs.begin(), inJobs.end(), expected.begin(), expected.end()));
}

// Each object is swapped in for a reported file twice: at once after the
// file's close (racing the back-end and the event task), and once the event
// task has collected the path (before the flush hands it over).
TEST_P(HostileUsers, ObjectsSwappedInForReportedFilesAreNotHandedOver) {
  struct Place {
    std::string dir;
    uid_t owner;
    std::string otherUsersDir;
  };
  int staged = 0;
  for (const Place& place : {Place{kAliceDir, kAlice, kBobDir}, Place{kBobDir, kBob, kAliceDir}}) {
    for (const Swap& swap : Swaps()) {
      for (const bool collectedFirst : {false, true}) {
        SCOPED_TRACE(place.dir + " " + swap.name + (collectedFirst ? " after collection" : " at once"));
        const std::string final = place.dir + "/" + swap.name + (collectedFirst ? "-late" : "-early") + ".php";
        const std::string at = kStage + "/" + std::to_string(staged++);
        WriteUserFile(final, place.owner);
        if (collectedFirst) WaitCollected(final);
        swap.make(at, final, place.otherUsersDir);
        ASSERT_EQ(::lchown(at.c_str(), place.owner, place.owner), 0) << Errno();
        ASSERT_EQ(::rename(at.c_str(), final.c_str()), 0) << Errno();
      }
    }
  }
  // Later ordinary files still reach jobs promptly.
  const std::set<std::string> ordinary = {kAliceDir + "/after.php", kBobDir + "/after.php"};
  for (const std::string& path : ordinary) WriteUserFile(path, path.starts_with(kAliceDir) ? kAlice : kBob);
  EXPECT_TRUE(handoff_.WaitFor(ordinary));
  scanner_->Stop();

  EXPECT_EQ(handoff_.Unfit(), std::vector<std::string>{});
  const std::set<std::string> inJobs = JobDirectoryPaths();
  EXPECT_TRUE(std::includes(inJobs.begin(), inJobs.end(), ordinary.begin(), ordinary.end()));
}

INSTANTIATE_TEST_SUITE_P(Backends, HostileUsers, ::testing::Values(watcher::API::Inotify, watcher::API::Fanotify),
                         [](const auto& info) { return std::string(watcher::APIName(info.param)); });

}  // namespace
