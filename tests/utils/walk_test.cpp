#include "utils/walk.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace utils {
namespace {

// What a visitor saw for one path.
struct Visit {
  std::string path;
  char kind;  // 'd' directory, 'f' regular file, 'l' link, 'e' error only, 'o' directory that could not be opened
  int errnum = 0;
};

char kindOf(const WalkEntry* entry, const common::Error* err) {
  if (entry == nullptr) return 'e';
  if (err != nullptr) return 'o';
  if (entry->IsDir()) return 'd';
  if (S_ISLNK(entry->Type())) return 'l';
  if (entry->IsRegular()) return 'f';
  return '?';
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("root/a/x.php", "x");
    dir_.Write("root/a/b/y.php", "y");
    dir_.Write("root/c/z.php", "z");
    ASSERT_EQ(::symlink("../c", dir_.Sub("root/a/to-c").c_str()), 0);
    ASSERT_EQ(::symlink("x.php", dir_.Sub("root/a/to-x").c_str()), 0);
  }
  std::string root() const { return dir_.Sub("root"); }
  std::string rel(const std::string& path) const { return path.substr(dir_.Path().size() + 1); }

  // Walks root; skip names the directories to skip (relative), fail the path whose visit fails.
  common::Status walk(const std::string& from, const std::set<std::string>& skip = {}, const std::string& fail = {}) {
    visits_.clear();
    return Walk(from, [&](const std::string& path, const WalkEntry* entry, const common::Error* err) -> common::Status {
      visits_.push_back({rel(path), kindOf(entry, err), err != nullptr ? err->Errno() : 0});
      if (entry != nullptr && err == nullptr) {
        // The type the listing gave is the one the status gives.
        auto status = entry->Status();
        EXPECT_TRUE(status) << path;
        if (status) {
          EXPECT_EQ(status->st_mode & S_IFMT, entry->Type()) << path;
        }
      }
      if (skip.contains(rel(path))) return common::Fail(SkipDir);
      if (rel(path) == fail) return common::Fail(common::Error::New("visitor failed"));
      return {};
    });
  }
  std::set<std::string> visited() const {
    std::set<std::string> paths;
    for (const Visit& v : visits_) paths.insert(std::string(1, v.kind) + " " + v.path);
    return paths;
  }

  testing_support::TempDir dir_;
  std::vector<Visit> visits_;
};

TEST_F(WalkTest, VisitsParentsFirstAndNeverFollowsLinks) {
  ASSERT_TRUE(walk(root()));
  EXPECT_EQ(visited(), (std::set<std::string>{"d root", "d root/a", "f root/a/x.php", "d root/a/b", "f root/a/b/y.php",
                                              "l root/a/to-c", "l root/a/to-x", "d root/c", "f root/c/z.php"}));
  auto position = [&](const std::string& path) {
    for (size_t i = 0; i < visits_.size(); ++i) {
      if (visits_[i].path == path) return i;
    }
    return visits_.size();
  };
  EXPECT_EQ(position("root"), 0u);
  EXPECT_LT(position("root/a"), position("root/a/x.php"));
  EXPECT_LT(position("root/a/b"), position("root/a/b/y.php"));
}

TEST_F(WalkTest, ListingDirectoriesLeavesTheirAccessTimesAlone) {
  // An access time before the modification time is one any ordinary listing would renew.
  const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  for (const char* sub : {"root", "root/a", "root/a/b"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Sub(sub).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << sub;
  }
  ASSERT_TRUE(walk(root()));
  ASSERT_EQ(visits_.size(), 9u);
  for (const char* sub : {"root", "root/a", "root/a/b"}) {
    struct stat status {};
    ASSERT_EQ(::stat(dir_.Sub(sub).c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1000000000) << sub;
  }
}

TEST_F(WalkTest, SkippedDirectoryIsNotEnteredAndTheWalkGoesOn) {
  ASSERT_TRUE(walk(root(), {"root/a"}));
  EXPECT_EQ(visited(), (std::set<std::string>{"d root", "d root/a", "d root/c", "f root/c/z.php"}));
}

TEST_F(WalkTest, SkippedRootIsSuccess) {
  EXPECT_TRUE(walk(root(), {"root"}));
  EXPECT_EQ(visits_.size(), 1u);
}

TEST_F(WalkTest, SkipFromAFileEndsOnlyItsDirectory) {
  // The skip ends the listing of root/c (z.php is its only entry); the walk
  // of root goes on with its other entries.
  ASSERT_TRUE(walk(root(), {"root/c/z.php"}));
  EXPECT_EQ(visited(), (std::set<std::string>{"d root", "d root/a", "f root/a/x.php", "d root/a/b", "f root/a/b/y.php",
                                              "l root/a/to-c", "l root/a/to-x", "d root/c", "f root/c/z.php"}));
}

// A walk taken a few visits at a time sees what one walk in one go sees, in
// the same order, with skips and failures alike, and stops where it is told.
TEST_F(WalkTest, SteppedWalkVisitsWhatAWalkInOneGoVisits) {
  struct Run {
    std::set<std::string> skip;
    std::string fail;
  };
  for (const Run& run : {Run{}, Run{{"root/a"}, {}}, Run{{"root/c/z.php", "root/a/b/y.php"}, {}}, Run{{}, "root/a/b"}}) {
    const common::Status whole = walk(root(), run.skip, run.fail);
    const std::vector<Visit> expected = visits_;
    for (const size_t visitsPerStep : {1u, 2u, 5u}) {
      std::vector<std::string> seen;
      SteppedWalk stepped(root());
      size_t steps = 0;
      const WalkFunc visitor = [&](const std::string& path, const WalkEntry*, const common::Error*) -> common::Status {
        seen.push_back(rel(path));
        if (run.skip.contains(rel(path))) return common::Fail(SkipDir);
        if (rel(path) == run.fail) return common::Fail(common::Error::New("visitor failed"));
        return {};
      };
      for (size_t before = 0; !stepped.Step(visitor, visitsPerStep); before = seen.size()) {
        EXPECT_EQ(seen.size() - before, visitsPerStep) << "a step that does not end the walk uses all its visits";
        ++steps;
      }
      ASSERT_EQ(seen.size(), expected.size()) << visitsPerStep;
      for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i].path) << i;
      EXPECT_EQ(static_cast<bool>(stepped.Result()), static_cast<bool>(whole));
      EXPECT_GE(steps, (expected.size() - 1) / visitsPerStep);
      EXPECT_TRUE(stepped.Step(visitor, 1)) << "an ended walk stays ended";
    }
  }
}

TEST_F(WalkTest, VisitorErrorEndsTheWalk) {
  auto result = walk(root(), {}, "root/a/b");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "visitor failed");
  EXPECT_FALSE(visited().contains("f root/a/b/y.php"));
}

TEST_F(WalkTest, MissingRootIsHandedToTheVisitor) {
  auto result = walk(dir_.Sub("missing"));
  EXPECT_TRUE(result);
  ASSERT_EQ(visits_.size(), 1u);
  EXPECT_EQ(visits_[0].kind, 'e');
  EXPECT_EQ(visits_[0].errnum, ENOENT);
}

TEST_F(WalkTest, StatusOfAnEntryGoneSinceTheListingIsAnError) {
  std::vector<std::string> failures;
  auto result = Walk(root(), [&](const std::string& path, const WalkEntry* entry, const common::Error* err) -> common::Status {
    if (err != nullptr || entry->IsDir()) return {};
    ::unlink(path.c_str());
    auto status = entry->Status();
    EXPECT_FALSE(status) << path;
    if (!status) {
      EXPECT_TRUE(common::IsErrno(status.error(), ENOENT));
      failures.push_back(status.error().Message());
    }
    return {};
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(failures.size(), 5u);
  EXPECT_TRUE(std::find(failures.begin(), failures.end(),
                        "lstat " + dir_.Sub("root/c/z.php") + ": no such file or directory") != failures.end());
}

TEST_F(WalkTest, RootThatIsALinkIsVisitedAsALink) {
  ASSERT_TRUE(walk(dir_.Sub("root/a/to-c")));
  EXPECT_EQ(visited(), (std::set<std::string>{"l root/a/to-c"}));
}

TEST_F(WalkTest, FollowedRootLinkIsWalkedUnderTheLinksName) {
  ASSERT_EQ(::symlink("a", dir_.Sub("root/site").c_str()), 0);
  bool throughLink = false;
  visits_.clear();
  ASSERT_TRUE(Walk(
      dir_.Sub("root/site"),
      [&](const std::string& path, const WalkEntry* entry, const common::Error* err) -> common::Status {
        visits_.push_back({rel(path), kindOf(entry, err)});
        if (rel(path) == "root/site") throughLink = entry != nullptr && entry->ReachedThroughLink();
        return {};
      },
      RootLink::Followed));
  EXPECT_TRUE(throughLink);
  // The links inside stay links.
  EXPECT_EQ(visited(), (std::set<std::string>{"d root/site", "f root/site/x.php", "d root/site/b", "f root/site/b/y.php",
                                              "l root/site/to-c", "l root/site/to-x"}));
}

// Leaves the walk exactly `slack` descriptors while it runs: the limit is
// set past the highest one open.
common::Status walkWithDescriptors(const std::function<common::Status()>& walk, int slack) {
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // The free numbers below it are taken for the walk's time.
  std::vector<int> holes;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
    if (fd > highest) {
      ::close(fd);
      break;
    }
    holes.push_back(fd);
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + slack);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  common::Status result = walk();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : holes) ::close(fd);
  return result;
}

// A tree far deeper than the descriptors left is walked whole: the walk keeps
// a fixed number of directories open, whatever the depth.
TEST_F(WalkTest, TreeDeeperThanTheDescriptorsLeftIsWalkedWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks need free descriptors (a pipe to probe memory)
  // and report false faults when there are none.
  GTEST_SKIP() << "not under sanitizers";
#endif
  std::string deep = "root/deep";
  for (int i = 0; i < 300; ++i) deep += "/d";
  dir_.Write(deep + "/f", "f");
  const common::Status result =
      walkWithDescriptors([&] { return walk(root()); }, static_cast<int>(kWalkOpenLevels));
  EXPECT_TRUE(result);
  for (const Visit& v : visits_) EXPECT_NE(v.kind, 'o') << v.path << ": " << v.errnum;
  EXPECT_TRUE(visited().contains("f " + deep + "/f"));
}

// A directory that cannot be opened is handed to the visitor with the
// failure, and the walk goes on with the rest.
TEST_F(WalkTest, DirectoryThatCannotBeOpenedIsAVisitError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "not under sanitizers";
#endif
  dir_.Write("root/deep/d/d/f", "f");
  dir_.Write("root/zz/after.php", "x");
  // Room for root and one directory below it.
  const common::Status result = walkWithDescriptors([&] { return walk(root()); }, 2);
  EXPECT_TRUE(result);
  bool outOfDescriptors = false;
  for (const Visit& v : visits_) outOfDescriptors |= v.kind == 'o' && v.errnum == EMFILE;
  EXPECT_TRUE(outOfDescriptors);
  EXPECT_FALSE(visited().contains("f root/deep/d/d/f"));
  EXPECT_TRUE(visited().contains("f root/zz/after.php"));
}

}  // namespace
}  // namespace utils
