// What the inotify back-end counts into its progress: the directories it
// watches, during its first walk and after, as directories come and go.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/receive.h"
#include "support/temp_dir.h"
#include "watcher/inotify_watcher.h"

namespace watcher {
namespace {

// The root only lies on the way; every directory below it is watched for
// files but those named "ignored", which are not entered.
class SitesMatcher : public patterns::Matcher {
 public:
  explicit SitesMatcher(std::string root) : root_(std::move(root)) {}
  patterns::MatchResult MatchDirectory(std::string_view path) const override {
    if (path == root_) return patterns::MatchResult::PartialMatch;
    if (path.ends_with("/ignored")) return patterns::MatchResult::NoMatch;
    return patterns::MatchResult::Match;
  }
  bool MatchFile(std::string_view) const override { return true; }

 private:
  std::string root_;
};

// Takes events until path's; false when none comes within 10 s.
bool WaitForEvent(Watcher& watcher, const std::string& path) {
  for (;;) {
    std::optional<FileEvent> next = testing_support::ReceiveWithin(watcher.Events());
    if (!next) return false;
    if (next->Path == path) return true;
  }
}

TEST(InotifyProgress, CountsTheDirectoriesWatchedAsTheyComeAndGo) {
  testing_support::TempDir dir;
  const std::string root = dir.Path();
  for (const char* sub : {"a/b/c", "a/ignored/deep", "d"}) std::filesystem::create_directories(root + "/" + sub);
  common::Result<std::unique_ptr<InotifyWatcher>> created = NewInotifyWatcher(root, std::make_shared<SitesMatcher>(root), 0);
  ASSERT_TRUE(created) << created.error().Message();
  InotifyWatcher& watcher = **created;
  auto progress = std::make_shared<WatchProgress>();
  watcher.ReportProgressTo(progress);
  ASSERT_TRUE(watcher.Start());
  // The root (for directories only), a, a/b, a/b/c and d; not the ignored tree.
  EXPECT_EQ(progress->Watched(), 5u);

  // A file's event from a new directory comes after the walk that watched it.
  ASSERT_EQ(::mkdir((root + "/d/e").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/d/e/f").c_str(), 0755), 0);
  dir.Write("d/e/f/new.php", "x");
  ASSERT_TRUE(WaitForEvent(watcher, root + "/d/e/f/new.php"));
  EXPECT_EQ(progress->Watched(), 7u);

  // A deleted directory's watch is gone; the event after it comes later.
  ASSERT_EQ(::unlink((root + "/d/e/f/new.php").c_str()), 0);
  ASSERT_EQ(::rmdir((root + "/d/e/f").c_str()), 0);
  ASSERT_EQ(::rmdir((root + "/d/e").c_str()), 0);
  dir.Write("d/after.php", "x");
  ASSERT_TRUE(WaitForEvent(watcher, root + "/d/after.php"));
  // The kernel tells of a removed directory once the last reference to it
  // is gone, which a lookup under way elsewhere may hold for a moment.
  for (int looks = 0; looks < 100 && progress->Watched() != 5u; ++looks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(progress->Watched(), 5u);
  ASSERT_TRUE(watcher.Close());
}

}  // namespace
}  // namespace watcher
