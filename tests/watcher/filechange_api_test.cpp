/*
 * Tests the marker file that records the file-change API as broken. FileChangeAPIBroken is true
 * while the marker's modification time is under a day old or lies in the future, and false when
 * the marker is missing. MarkFileChangeAPIBroken creates an empty marker or brings an old one's
 * time up to date, and reports open failures with the path. Each case works in its own TempDir.
 */
#include "watcher/filechange_api.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// Sets the access and modification times to whole seconds; a fatal ASSERT failure here returns
// only from this helper, and the calling test then goes on.
void SetModified(const std::string& path, std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  const timespec times[2] = {{.tv_sec = seconds, .tv_nsec = 0}, {.tv_sec = seconds, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The 23-hour and 25-hour cases bracket the one-day window.
TEST(FileChangeAPIBroken, TrueForADayAfterTheMarkerWasModified) {
  const auto now = std::chrono::system_clock::now();
  const struct {
    std::string name;
    std::optional<std::chrono::system_clock::time_point> modified;  // none: no marker
    bool broken;
  } cases[] = {
      {"just marked", now, true},
      {"23 hours ago", now - 23h, true},
      {"25 hours ago", now - 25h, false},
      {"in the future", now + 48h, true},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string marker = dir.Sub("filechange-api-broken");
    if (c.modified) {
      dir.Write("filechange-api-broken", "");
      SetModified(marker, *c.modified);
    }
    EXPECT_EQ(FileChangeAPIBroken(marker), c.broken) << c.name;
  }
}

TEST(MarkFileChangeAPIBroken, CreatesAnEmptyMarkerOrMakesAnOldOneRecent) {
  TempDir dir;
  const std::string marker = dir.Sub("filechange-api-broken");
  ASSERT_TRUE(MarkFileChangeAPIBroken(marker));
  EXPECT_TRUE(FileChangeAPIBroken(marker));
  EXPECT_EQ(TempDir::Read(marker), "");

  // Ageing the marker to 25 hours proves the second mark updates its time rather than leaving an
  // existing file alone.
  SetModified(marker, std::chrono::system_clock::now() - 25h);
  ASSERT_FALSE(FileChangeAPIBroken(marker));
  ASSERT_TRUE(MarkFileChangeAPIBroken(marker));
  EXPECT_TRUE(FileChangeAPIBroken(marker));
}

TEST(MarkFileChangeAPIBroken, FailsWithTheOpenError) {
  TempDir dir;
  // The parent directory does not exist, so the open fails with ENOENT.
  const std::string marker = dir.Sub("missing/filechange-api-broken");
  common::Status marked = MarkFileChangeAPIBroken(marker);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().Message(), "open " + marker + ": no such file or directory");
}

}  // namespace
}  // namespace watcher
