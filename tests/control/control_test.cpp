#include "control/control.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace control {
namespace {

using testing_support::TempDir;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::Result<std::unique_ptr<Server>> started =
        Server::Start(path_, [](std::string_view request) { return "asked: " + std::string(request); });
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
  }

  TempDir dir_;
  const std::string path_ = dir_.Sub("run/control.sock");
  std::unique_ptr<Server> server_;
};

TEST_F(ControlTest, RootIsAnsweredThroughASocketOnlyRootCanReach) {
  EXPECT_EQ(Ask(path_, "status"), "asked: status");
  EXPECT_EQ(Ask(path_, "explain /home/a b.php"), "asked: explain /home/a b.php");
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.Sub("run").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// The modes are one guard; the peer's credentials are the other, for a
// socket that another root process passed on or a directory left open.
TEST_F(ControlTest, AnotherUserIsRefusedEvenWhenTheSocketLetsItIn) {
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Sub("run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(1000) != 0 || ::setuid(1000) != 0) ::_exit(2);
    common::Result<std::string> reply = Ask(path_, "status");
    if (!reply) ::_exit(3);
    ::_exit(*reply == "refused: root only" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Refused unread: the peer may see the refusal or a reset, and the server
// goes on answering.
TEST_F(ControlTest, ARequestPastTheLimitIsRefused) {
  const common::Result<std::string> reply = Ask(path_, std::string(kMaxRequestBytes + 2048, 'x'));
  if (reply) EXPECT_EQ(*reply, "refused: request too long");
  EXPECT_EQ(Ask(path_, "status"), "asked: status");
}

}  // namespace
}  // namespace control
