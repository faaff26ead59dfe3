#include "common/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace common {
namespace {

TEST(ReadFile, ContentOrOpenError) {
  testing_support::TempDir dir;
  const std::string big(100 * 1024, 'b');  // several reads
  dir.Write("big", big);
  common::Result<std::string> content = ReadFile(dir.Sub("big"));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, big);

  common::Result<std::string> missing = ReadFile(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().Message(), "open " + dir.Sub("missing") + ": no such file or directory");
}

// Files of the wrong kind are refused through their descriptor, without a
// read: a FIFO nobody writes, a link to an endless device, a directory, and a
// file over the limit (sparse, so that it costs nothing here).
TEST(ReadRegularFile, OnlyARegularFileWithinTheLimit) {
  testing_support::TempDir dir;
  constexpr size_t kLimit = 100 * 1024;
  dir.Write("at-limit", std::string(kLimit, 'a'));
  dir.Write("over", "");
  ASSERT_EQ(::truncate(dir.Sub("over").c_str(), off_t{1} << 40), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Sub("zero").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("at-limit").c_str(), dir.Sub("link").c_str()), 0);
  dir.Write("sub/file", "");

  const struct {
    std::string name;
    const Sentinel* failure;  // nullptr: read whole
    std::string message;
  } cases[] = {
      {"at-limit", nullptr, ""},
      {"link", nullptr, ""},
      {"over", &ErrFileTooLarge, "read " + dir.Sub("over") + ": file too large (more than 102400 bytes)"},
      {"fifo", &ErrNotRegularFile, "read " + dir.Sub("fifo") + ": not a regular file"},
      {"zero", &ErrNotRegularFile, "read " + dir.Sub("zero") + ": not a regular file"},
      {"sub", &ErrNotRegularFile, "read " + dir.Sub("sub") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    Result<std::string> content = ReadRegularFile(dir.Sub(c.name), kLimit);
    if (c.failure == nullptr) {
      ASSERT_TRUE(content) << c.name << ": " << content.error().Message();
      EXPECT_EQ(content->size(), kLimit) << c.name;
      continue;
    }
    ASSERT_FALSE(content) << c.name;
    EXPECT_TRUE(Is(content.error(), *c.failure)) << c.name;
    EXPECT_EQ(content.error().Message(), c.message);
  }

  Result<std::string> missing = ReadRegularFile(dir.Sub("missing"), kLimit);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace common
