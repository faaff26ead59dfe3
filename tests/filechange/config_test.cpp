/*
 * Tests ReadConfig for the file-change settings, which collects every include= value in file order
 * into a ConfigResult. On failure it keeps the values read before the failure alongside the error.
 */
#include "filechange/config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/lines.h"

namespace filechange {
namespace {

using testing_support::TempDir;

// Lines are trimmed of surrounding spaces and a trailing CR. Comment lines, other keys and lines
// without "include=" are skipped, and "include = " with spaces is skipped too. Only the first "="
// splits, an empty value is kept as "", and a last line without a newline is still read.
TEST(ReadConfig, IncludeLinesInFileOrder) {
  TempDir dir;
  dir.Write("tarnix-fchange",
            "# the facility's coverage\n"
            "include=/home/*/public_html\n"
            "# include=/var\n"
            "  include=/srv/www  \r\n"
            "include = /opt\n"
            "include=\n"
            "exclude=/tmp\n"
            "include=/a=b\n"
            "nonsense\n"
            "include=/last");
  ConfigResult read = ReadConfig(dir.Sub("tarnix-fchange"));
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.includes, (std::vector<std::string>{"/home/*/public_html", "/srv/www", "", "/a=b", "/last"}));
}

TEST(ReadConfig, FailuresKeepWhatWasRead) {
  TempDir dir;
  ConfigResult missing = ReadConfig(dir.Sub("absent"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Message(), "open " + dir.Sub("absent") + ": no such file or directory");

  // A line longer than MaxLineLength stops reading with ErrLineTooLong, so "/after" is never
  // reached.
  dir.Write("long", "include=/first\ninclude=/" + std::string(utils::MaxLineLength + 1, 'x') + "\ninclude=/after\n");
  ConfigResult tooLong = ReadConfig(dir.Sub("long"));
  ASSERT_TRUE(tooLong.error);
  EXPECT_TRUE(common::Is(*tooLong.error, utils::ErrLineTooLong));
  EXPECT_EQ(tooLong.includes, std::vector<std::string>{"/first"});
}

}  // namespace
}  // namespace filechange
