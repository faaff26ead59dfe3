/*
 * Tests ScanLines on files written to a temporary directory, covering line splitting, the
 * MaxLineLength bound and read errors. Also tests TrimSpace on ASCII and UTF-8 white space.
 */
#include "utils/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/file.h"
#include "support/temp_dir.h"
#include "utils/trim.h"

namespace utils {
namespace {

// Scan collects every line ScanLines hands to the callback and passes its status out through
// status.
std::vector<std::string> Scan(const std::string& path, common::Status* status) {
  std::vector<std::string> lines;
  common::Result<common::Fd> fd = common::OpenFile(path);
  EXPECT_TRUE(fd) << fd.error().Message();
  *status = ScanLines(*fd, path, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(ScanLines, SplitsLinesAndDropsCarriageReturns) {
  testing_support::TempDir dir;
  // The carriage return before a newline is dropped, an empty line is kept, and a last line
  // without a newline is still delivered.
  dir.Write("f", "a\r\n\nb\nlast");
  common::Status status;
  EXPECT_EQ(Scan(dir.Sub("f"), &status), (std::vector<std::string>{"a", "", "b", "last"}));
  EXPECT_TRUE(status);
}

TEST(ScanLines, LineOverTheBoundEndsTheScan) {
  testing_support::TempDir dir;
  dir.Write("fits", "x\n" + std::string(MaxLineLength, 'a') + "\ny\n");
  common::Status status;
  // A line of exactly MaxLineLength bytes passes, giving "x", the long line and "y": three lines.
  EXPECT_EQ(Scan(dir.Sub("fits"), &status).size(), 3u);
  EXPECT_TRUE(status);

  // One byte over fails the same way whether more lines follow or the file ends there. Lines
  // before it are delivered, and none after.
  for (const std::string& tail : {std::string("\ny\n"), std::string()}) {
    dir.Write("long", "x\n" + std::string(MaxLineLength + 1, 'a') + tail);
    EXPECT_EQ(Scan(dir.Sub("long"), &status), std::vector<std::string>{"x"});
    ASSERT_FALSE(status);
    EXPECT_TRUE(Is(status.error(), ErrLineTooLong));
    EXPECT_EQ(status.error().Message(), "line too long");
  }
}

TEST(ScanLines, ReadErrorNamesThePath) {
  testing_support::TempDir dir;
  common::Status status;
  // Opening a directory read-only succeeds, but reading it fails with EISDIR, and the message
  // carries the path.
  EXPECT_TRUE(Scan(dir.Path(), &status).empty());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "read " + dir.Path() + ": is a directory");
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  cpanel\n", "cpanel"},
      {"a b", "a b"},
      {"\xc2\xa0x\xe2\x80\x83", "x"},        // U+00A0, U+2003
      {"\xe3\x80\x80x\xc2\x85", "x"},        // U+3000, U+0085
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},    // U+200B is no white space
      {"x\xa0", "x\xa0"},                    // a stray continuation byte is kept
  };
  // The input is printed with a failure to name the case.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace utils
