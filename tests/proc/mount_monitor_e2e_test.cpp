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

// The mount points made, once the monitor says there are some; none when it
// says nothing within the time-out.
std::optional<std::vector<std::string>> nextMade(MountMonitor& monitor) {
  bool told = false;
  common::Timer timeout(10s);
  common::Select()
      .Recv(monitor.Changed(), [&](std::optional<common::Unit> made) { told = made.has_value(); })
      .OnTimer(timeout, [] {})
      .Wait();
  if (!told) return std::nullopt;
  return monitor.TakeNew();
}

TEST_F(MountMonitorTest, TellsTheMountPointsMadeSinceTheLastTake) {
  ASSERT_EQ(::mkdir("/home/one", 0755), 0);
  ASSERT_EQ(::mkdir("/home/two words", 0755), 0);
  ASSERT_EQ(::mkdir("/home/three", 0755), 0);
  auto monitor = NewMountMonitor();
  ASSERT_TRUE(monitor) << monitor.error().Message();

  ASSERT_EQ(::mount("tmpfs", "/home/one", "tmpfs", 0, nullptr), 0);
  EXPECT_EQ(nextMade(**monitor), std::vector<std::string>{"/home/one"});

  // Removed, then two made while nobody takes them (the first may reuse the
  // removed one's identifier): told together, once, in order.
  ASSERT_EQ(::umount("/home/one"), 0);
  ASSERT_EQ(::mount("tmpfs", "/home/two words", "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", "/home/three", "tmpfs", 0, nullptr), 0);
  std::vector<std::string> made;
  while (made.size() < 2) {
    std::optional<std::vector<std::string>> more = nextMade(**monitor);
    ASSERT_TRUE(more);
    made.insert(made.end(), more->begin(), more->end());
  }
  EXPECT_EQ(made, (std::vector<std::string>{"/home/two words", "/home/three"}));
}

TEST_F(MountMonitorTest, CloseEndsTheMonitorAndItsChannel) {
  auto monitor = NewMountMonitor();
  ASSERT_TRUE(monitor) << monitor.error().Message();
  (*monitor)->Close();
  EXPECT_FALSE((*monitor)->Changed().Recv());
}

}  // namespace
}  // namespace proc
