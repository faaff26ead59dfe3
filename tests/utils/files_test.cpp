#include "utils/files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace utils {
namespace {

TEST(IsRootOwnedS, OwnerOfTheStatus) {
  testing_support::TempDir dir;
  dir.Write("root", "x");
  dir.Write("user", "x");
  ASSERT_EQ(::chown(dir.Sub("root").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.Sub("user").c_str(), 1000, 1000), 0);
  const struct {
    std::string name;
    bool root;
  } cases[] = {{"root", true}, {"user", false}};
  for (const auto& c : cases) {
    struct stat status {};
    ASSERT_EQ(::stat(dir.Sub(c.name).c_str(), &status), 0);
    common::Result<bool> owned = IsRootOwnedS(&status);
    ASSERT_TRUE(owned) << c.name;
    EXPECT_EQ(*owned, c.root) << c.name;
  }
}

TEST(IsRootOwnedS, NoStatusMeansUnknownOwner) {
  common::Result<bool> owned = IsRootOwnedS(nullptr);
  ASSERT_FALSE(owned);
  EXPECT_TRUE(Is(owned.error(), ErrOwnerUnknown));
  EXPECT_EQ(owned.error().Message(), "unable to detect owner");
}

TEST(FileExists, FollowsLinks) {
  testing_support::TempDir dir;
  dir.Write("file", "x");
  ASSERT_EQ(::symlink(dir.Sub("file").c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("gone").c_str(), dir.Sub("dangling").c_str()), 0);
  const struct {
    std::string name;
    bool exists;
  } cases[] = {{"file", true}, {"link", true}, {"dangling", false}, {"gone", false}, {"file/below", false}};
  for (const auto& c : cases) EXPECT_EQ(FileExists(dir.Sub(c.name)), c.exists) << c.name;
  EXPECT_TRUE(FileExists(dir.Path()));
}

}  // namespace
}  // namespace utils
