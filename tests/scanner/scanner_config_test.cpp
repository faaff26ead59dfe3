/*
 * Checks that readScannerConfig loads six lists from one directory: three path lists, two
 * single-string entries and an optional list of base64 lines. WriteAll writes every file with
 * uneven line endings, blanks and padding, so the expected values pin down how each kind of file
 * is split and trimmed. The second test then deletes, blocks or corrupts one file at a time to
 * show which problems are tolerated and which fail the whole read.
 */
#include "scanner/scanner_config.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace scanner {
namespace {

using Lists = std::vector<std::string>;

class ScannerConfigTest : public ::testing::Test {
 protected:
  void WriteAll() {
    dir.Write("basedirs-list.txt", "/home/\n/var/www\n\n");
    dir.Write("watched/av-internal.txt", "/home/*/public_html/\r\n/srv/\r\n");
    dir.Write("watched/av-admin.txt", "/opt/site/");
    dir.Write("ignored/av-internal.txt", "  \\.cache/\n");
    // A file holding only whitespace lines gives "^$" rather than an empty string.
    dir.Write("ignored/av-admin.txt", " \n\t\n");
    // The second line ends in CRLF and still decodes, so this parser accepts the carriage return
    // that the watched lists keep as text.
    dir.Write("ignored/av-admin-paths.txt", "L3Zhci93d3cvYS5waHA=\nL3Zhci93d3cvdXBsb2FkLw==\r\n");
  }
  testing_support::TempDir dir;
};

TEST_F(ScannerConfigTest, ReadsTheSixLists) {
  WriteAll();
  common::Result<ScannerConfig> config = readScannerConfig(dir.Path());
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->basedirs, (Lists{"/home", "/var/www"}));
  EXPECT_EQ(config->watchedInternal, (Lists{"/home/*/public_html/\r", "/srv/\r"}));  // carriage returns stay
  EXPECT_EQ(config->watchedAdmin, (Lists{"/opt/site/"}));                           // last line without line end
  EXPECT_EQ(config->ignoredInternal, "\\.cache/");
  EXPECT_EQ(config->ignoredAdmin, "^$");  // only blanks
  EXPECT_EQ(config->ignoredMalware, (Lists{"/var/www/a.php", "/var/www/upload/"}));
}

TEST_F(ScannerConfigTest, OptionalMalwareListAndFailures) {
  WriteAll();
  ::unlink(dir.Sub("ignored/av-admin-paths.txt").c_str());
  common::Result<ScannerConfig> config = readScannerConfig(dir.Path());
  ASSERT_TRUE(config);
  // Removing only this optional file still lets the read succeed, with an empty list.
  EXPECT_TRUE(config->ignoredMalware.empty());

  ::mkdir(dir.Sub("ignored/av-admin-paths.txt").c_str(), 0755);  // present but unreadable as a file
  // Optional covers only absence: a directory at that path fails the whole read.
  EXPECT_FALSE(readScannerConfig(dir.Path()));
  ::rmdir(dir.Sub("ignored/av-admin-paths.txt").c_str());

  dir.Write("ignored/av-admin-paths.txt", "L3Zhci93d3cvYS5waHA=\nnot base64!\n");
  // A single undecodable line fails the read; the line is not skipped.
  EXPECT_FALSE(readScannerConfig(dir.Path()));

  ::unlink(dir.Sub("watched/av-admin.txt").c_str());
  common::Result<ScannerConfig> missing = readScannerConfig(dir.Path());
  ASSERT_FALSE(missing);
  // A missing required list keeps ENOENT in the error, and the message names the open call and the
  // full path.
  EXPECT_TRUE(common::IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().Message(), "open " + dir.Sub("watched/av-admin.txt") + ": no such file or directory");
}

TEST(ParseMalwareIgnorePaths, DecodesEachLine) {
  // The empty middle line is skipped, and a last line with no newline still counts.
  common::Result<Lists> paths = parseMalwareIgnorePaths("L3Zhci93d3cvYS5waHA=\n\nL2I=");
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (Lists{"/var/www/a.php", "/b"}));
  EXPECT_FALSE(parseMalwareIgnorePaths("L2I\n"));  // padding required
}

}  // namespace
}  // namespace scanner
