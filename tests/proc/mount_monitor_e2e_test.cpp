// The mount table monitor on a real mount table: the test runs in a private
// mount namespace of its own and mounts there.
#include "proc/mount_monitor.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/namespace_sandbox.h"

namespace proc {
namespace {

using namespace std::chrono_literals;

class MountMonitorTest : public testing_support::SandboxTest {};

// The next change, or none within the time-out.
std::optional<std::vector<std::string>> nextChange(const MountMonitor& monitor) {
  std::optional<std::vector<std::string>> change;
  common::Timer timeout(10s);
  common::Select()
      .Recv(monitor.Changes(), [&](std::optional<std::vector<std::string>> value) { change = std::move(value); })
      .OnTimer(timeout, [] {})
      .Wait();
  return change;
}

TEST_F(MountMonitorTest, TellsTheMountPointsMadeSinceTheLastChange) {
  ASSERT_EQ(::mkdir("/home/one", 0755), 0);
  ASSERT_EQ(::mkdir("/home/two words", 0755), 0);
  auto monitor = NewMountMonitor();
  ASSERT_TRUE(monitor) << monitor.error().Message();

  ASSERT_EQ(::mount("tmpfs", "/home/one", "tmpfs", 0, nullptr), 0);
  std::optional<std::vector<std::string>> first = nextChange(**monitor);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<std::string>{"/home/one"});

  // Two changes while nobody receives: told together, once.
  ASSERT_EQ(::umount("/home/one"), 0);
  ASSERT_EQ(::mount("tmpfs", "/home/two words", "tmpfs", 0, nullptr), 0);
  std::vector<std::string> seen;
  while (seen.empty()) {
    std::optional<std::vector<std::string>> change = nextChange(**monitor);
    ASSERT_TRUE(change);
    seen = *change;
  }
  EXPECT_EQ(seen, std::vector<std::string>{"/home/two words"});
}

TEST_F(MountMonitorTest, CloseEndsAMonitorWhoseChangeNobodyTakes) {
  ASSERT_EQ(::mkdir("/home/one", 0755), 0);
  auto monitor = NewMountMonitor();
  ASSERT_TRUE(monitor) << monitor.error().Message();
  ASSERT_EQ(::mount("tmpfs", "/home/one", "tmpfs", 0, nullptr), 0);
  (*monitor)->Close();
  // Closed: what was sent before is gone, and the channel reports it.
  EXPECT_FALSE((*monitor)->Changes().Recv());
}

}  // namespace
}  // namespace proc
