#include "common/file.h"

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

}  // namespace
}  // namespace common
