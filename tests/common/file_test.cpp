/*
 * Tests reading and replacing files. ReadFile returns a whole file or the open error;
 * ReadRegularFile also refuses anything not a regular file or larger than a limit, naming the path
 * in a "read" error. ReplaceFile writes the content under the path plus ".tmp" and renames it over
 * the final name, so an inotify watch on the directory sees the final name appear only through a
 * rename; failures name the step and path and leave no temporary file behind.
 */
#include "common/file.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"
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
  // Truncating up to 1 << 40 bytes makes a sparse file far over the limit with no data written.
  ASSERT_EQ(::truncate(dir.Sub("over").c_str(), off_t{1} << 40), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Sub("zero").c_str()), 0);
  // A link to a regular file is followed and read; the link to /dev/zero reaches a character
  // device and is refused.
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
      // Both readable files hold exactly kLimit bytes, so the limit is inclusive: 102400 bytes are
      // read and only more is refused.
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

// What the directory's inotify watch saw since the last call, as "<event> <name>".
std::vector<std::string> DirectoryEvents(const Fd& watch) {
  std::vector<std::string> seen;
  // Aligned so the cast to inotify_event below is valid; 4096 bytes hold several events.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch.Get(), buffer, sizeof buffer);
    // The watch is nonblocking, so once no events are left read fails and the collected list is
    // returned.
    if (n <= 0) return seen;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (event->mask & IN_CREATE) seen.push_back("create " + name);
      if (event->mask & IN_MODIFY) seen.push_back("modify " + name);
      if (event->mask & IN_ATTRIB) seen.push_back("attrib " + name);
      if (event->mask & IN_CLOSE_WRITE) seen.push_back("close-write " + name);
      if (event->mask & IN_MOVED_TO) seen.push_back("moved-to " + name);
      // Each record is a fixed header followed by len bytes of name, so the next one starts past
      // both.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// The final name is never opened for writing: it only ever appears by a
// rename of a complete file, which a reader sees whole or not at all, with
// the mode asked for whatever the umask.
TEST(ReplaceFile, TheFileOnlyEverAppearsWhole) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("counts.prom");
  Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.Get(), dir.Path().c_str(),
                                IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO),
            0);
  // With umask 077 a plain create with 0644 would lose the group and other bits; expecting 0644
  // below checks that the mode is set whatever the umask. The old umask is restored after.
  const mode_t umask = ::umask(077);
  const std::string longer(200 * 1024, 'x');  // several writes
  for (const std::string& content : {std::string("first\n"), longer, std::string("last\n")}) {
    ASSERT_TRUE(ReplaceFile(path, content, 0644));
    EXPECT_EQ(testing_support::TempDir::Read(path), content);
  }
  ::umask(umask);
  const std::vector<std::string> events = DirectoryEvents(watch);
  // One rename per replacement; any other event names the temporary file, never the final one.
  EXPECT_EQ(std::count(events.begin(), events.end(), "moved-to counts.prom"), 3);
  for (const std::string& event : events) {
    EXPECT_TRUE(event == "moved-to counts.prom" || event.ends_with(" counts.prom.tmp")) << event;
  }
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // No temporary file is left after success.
  EXPECT_EQ(testing_support::TempDir::List(dir.Path()), std::vector<std::string>{"counts.prom"});
}

// A link at the temporary name, whether symbolic or hard, is removed, not
// written through: what it leads to stays as it was.
TEST(ReplaceFile, WhatIsLeftAtTheTemporaryNameIsNotWrittenThrough) {
  testing_support::TempDir dir;
  dir.Write("victim", "precious\n");
  // Both temporary names are links to the victim; after the replacements its content is unchanged
  // and both temporaries are gone.
  ASSERT_EQ(::symlink(dir.Sub("victim").c_str(), dir.Sub("soft.prom.tmp").c_str()), 0);
  ASSERT_EQ(::link(dir.Sub("victim").c_str(), dir.Sub("hard.prom.tmp").c_str()), 0);
  for (const std::string name : {"soft.prom", "hard.prom"}) {
    ASSERT_TRUE(ReplaceFile(dir.Sub(name), "counts\n", 0644)) << name;
    EXPECT_EQ(testing_support::TempDir::Read(dir.Sub(name)), "counts\n") << name;
  }
  EXPECT_EQ(testing_support::TempDir::Read(dir.Sub("victim")), "precious\n");
  EXPECT_EQ(testing_support::TempDir::List(dir.Path()), (std::vector<std::string>{"hard.prom", "soft.prom", "victim"}));
}

TEST(ReplaceFile, AFailureNamesItsStepAndLeavesNoTemporaryFile) {
  testing_support::TempDir dir;
  dir.Write("taken/inside", "");
  const struct {
    std::string path;
    int error;
    std::string message;
  } cases[] = {
      {dir.Sub("missing/counts.prom"), ENOENT,
       "open " + dir.Sub("missing/counts.prom.tmp") + ": no such file or directory"},
      {dir.Sub("taken"), EISDIR, "rename " + dir.Sub("taken.tmp") + ": is a directory"},
  };
  // A missing directory fails at opening the temporary file; a non-empty directory at the final
  // name fails only at the rename, after the temporary was written, which must then be removed,
  // leaving only "taken" and its contents.
  for (const auto& c : cases) {
    Status replaced = ReplaceFile(c.path, "counts\n", 0644);
    ASSERT_FALSE(replaced) << c.path;
    EXPECT_TRUE(IsErrno(replaced.error(), c.error)) << replaced.error().Message();
    EXPECT_EQ(replaced.error().Message(), c.message);
  }
  EXPECT_EQ(testing_support::TempDir::List(dir.Path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(testing_support::TempDir::List(dir.Sub("taken")), std::vector<std::string>{"inside"});
}

}  // namespace
}  // namespace common
