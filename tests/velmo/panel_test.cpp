/*
 * Checks DetectedPanel, which returns the trimmed content of the panel-name file, or an empty
 * string when the file is missing or cannot be read.
 */
#include "velmo/panel.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmo {
namespace {

TEST(DetectedPanel, TrimmedContentOrEmpty) {
  EXPECT_EQ(DefaultPanelNamePath, "/etc/sysconfig/velmora/panel-name.txt");
  const struct {
    std::string content;
    std::string want;
  } cases[] = {{"cpanel\n", "cpanel"}, {"  plesk \r\n\n", "plesk"}, {"", ""}, {"\n", ""}, {"direct admin", "direct admin"}};
  // Trimming removes spaces, carriage returns and newlines at both ends and keeps inner spaces.
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    dir.Write("panel-name.txt", c.content);
    EXPECT_EQ(DetectedPanel(dir.Sub("panel-name.txt")), c.want) << c.content;
  }
  testing_support::TempDir dir;
  EXPECT_EQ(DetectedPanel(dir.Sub("absent")), "");
  // A directory yields an empty name.
  EXPECT_EQ(DetectedPanel(dir.Path()), "");  // a directory cannot be read
}

}  // namespace
}  // namespace velmo
