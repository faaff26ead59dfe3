#include "watcher/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "log_lines.h"
#include "support/receive.h"
#include "support/temp_dir.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;

bool under(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Watches the trees below `watched`; directories under `ignored` are NoMatch
// even when they lie on the way to a watched one. Files anywhere whose name
// ends in `anywhere` match too.
class TestMatcher : public patterns::Matcher {
 public:
  TestMatcher(std::vector<std::string> watched, std::vector<std::string> ignored = {}, std::string anywhere = {})
      : watched_(std::move(watched)), ignored_(std::move(ignored)), anywhere_(std::move(anywhere)) {}

  patterns::MatchResult MatchDirectory(std::string_view path) const override {
    for (const auto& dir : ignored_) {
      if (under(path, dir)) return patterns::MatchResult::NoMatch;
    }
    auto result = patterns::MatchResult::NoMatch;
    for (const auto& dir : watched_) {
      if (under(path, dir)) return patterns::MatchResult::Match;
      if (under(dir, path)) result = patterns::MatchResult::PartialMatch;
    }
    return result;
  }
  bool MatchFile(std::string_view path) const override {
    for (const auto& dir : ignored_) {
      if (under(path, dir)) return false;
    }
    if (!anywhere_.empty() && path.ends_with(anywhere_)) return true;
    for (const auto& dir : watched_) {
      if (under(path, dir)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> watched_;
  std::vector<std::string> ignored_;
  std::string anywhere_;
};

// The inodes this process watches, per instance, as the kernel lists them in
// the descriptors' fdinfo. The file instance is the one asking for IN_CLOSE_WRITE.
struct Watched {
  std::set<ino_t> files;
  std::set<ino_t> dirs;
};

Watched watchedInodes() {
  Watched watched;
  DIR* fds = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(fds)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string_view(target) != "anon_inode:inotify") {
      continue;
    }
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      unsigned long inode = 0;
      unsigned int mask = 0;
      const char* fields = std::strstr(line.c_str(), "ino:");
      if (!line.starts_with("inotify ") || fields == nullptr) continue;
      const char* maskField = std::strstr(line.c_str(), "mask:");
      if (std::sscanf(fields, "ino:%lx", &inode) != 1 || maskField == nullptr ||
          std::sscanf(maskField, "mask:%x", &mask) != 1) {
        continue;
      }
      ((mask & IN_CLOSE_WRITE) != 0 ? watched.files : watched.dirs).insert(static_cast<ino_t>(inode));
    }
  }
  ::closedir(fds);
  return watched;
}

ino_t inodeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Sub("root");
    site_ = root_ + "/home/alice/public_html";
    makeDirs(site_ + "/a");
    makeDirs(site_ + "/b/c");
    makeDirs(root_ + "/home/alice/mail/inbox");
    makeDirs(root_ + "/home/bob/public_html");
    makeDirs(root_ + "/other");
    makeDirs(dir_.Sub("outside"));
  }

  std::unique_ptr<InotifyWatcher> start(uint64_t weight = 0) {
    auto matcher = std::make_shared<TestMatcher>(
        std::vector<std::string>{site_, root_ + "/home/bob/public_html", root_ + "/home/alice/mail/inbox",
                                 root_ + "/home/dave/public_html"},
        std::vector<std::string>{root_ + "/home/alice/mail", site_ + "/a/ignored.fifo", site_ + "/a/ignored.php",
                                 site_ + "/a/ignored.php.linked"},
        ".always");
    auto watcher = NewInotifyWatcher(root_, matcher, weight);
    EXPECT_TRUE(watcher) << watcher.error().Message();
    if (!watcher) return nullptr;
    auto started = (*watcher)->Start();
    EXPECT_TRUE(started) << started.error().Message();
    return std::move(*watcher);
  }

  // The next reported event; none when the channel closed or, failing the
  // test, nothing came within a time that only a broken watcher exceeds.
  static std::optional<FileEvent> nextEvent(InotifyWatcher& watcher) {
    std::optional<FileEvent> next;
    if (testing_support::ReceiveWithin(watcher.Events(), next) == testing_support::Received::TimedOut) {
      ADD_FAILURE() << "no event within 10 s";
    }
    // The status the watcher took of the file travels with it.
    if (next) {
      EXPECT_TRUE(next->FileInfo.has_value() && S_ISREG(next->FileInfo->Stat.st_mode));
    }
    return next;
  }

  // The path of the next reported event; "" as nextEvent gives none.
  static std::string nextPath(InotifyWatcher& watcher) {
    std::optional<FileEvent> event = nextEvent(watcher);
    return event ? event->Path : "";
  }

  // Every path reported until the marker, which is created last in a
  // directory whose events the same worker handles after the others.
  // The paths reported up to the marker, written by the caller, and up to a
  // second one written once the first is seen: the walks that the marker's
  // read queued are walked between that read and the next.
  static std::multiset<std::string> pathsUntil(InotifyWatcher& watcher, const std::string& marker) {
    std::multiset<std::string> paths;
    const std::string last = marker + ".last";
    for (std::string path = nextPath(watcher); path != last && !path.empty(); path = nextPath(watcher)) {
      if (path == marker) {
        touch(last);
        continue;
      }
      paths.insert(path);
    }
    return paths;
  }

  testing_support::TempDir dir_;
  std::string root_;
  std::string site_;
};

TEST_F(InotifyWatcherTest, StartWatchesExactlyTheSelectedDirectories) {
  ASSERT_EQ(::symlink("../mail", (site_ + "/to-mail").c_str()), 0);
  makeDirs(dir_.Sub("elsewhere"));
  ASSERT_EQ(::symlink(dir_.Sub("elsewhere").c_str(), (site_ + "/b/to-elsewhere").c_str()), 0);
  auto watcher = start();
  ASSERT_TRUE(watcher);

  const Watched watched = watchedInodes();
  std::set<ino_t> files, dirs;
  for (const char* sub : {"", "/a", "/b", "/b/c"}) files.insert(inodeOf(site_ + sub));
  files.insert(inodeOf(root_ + "/home/bob/public_html"));
  for (const char* sub : {"", "/home", "/home/alice", "/home/bob"}) dirs.insert(inodeOf(root_ + sub));
  // Not among them: other (NoMatch), mail (ignored) and so mail/inbox below it,
  // and the directories behind the links.
  EXPECT_EQ(watched.files, files);
  EXPECT_EQ(watched.dirs, dirs);
  EXPECT_TRUE(watcher->Close());
}

TEST_F(InotifyWatcherTest, FileIsReportedOnceAtItsCloseAfterWriteWithItsHeader) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  const int fd = ::open((site_ + "/a/x.php").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Files written after it in the same directory come out first: its
  // creation, empty, is left to its close after writing.
  touch(site_ + "/a/first");
  EXPECT_EQ(nextPath(*watcher), site_ + "/a/first");
  const std::string content = "<?php " + std::string(60, 'x');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  std::optional<FileEvent> written = nextEvent(*watcher);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Path, site_ + "/a/x.php");
  // Read through the watcher's own handle, as far as the content test looks.
  ASSERT_TRUE(written->Header);
  EXPECT_EQ(written->Header->View(), content.substr(0, kHeaderSize));
  touch(site_ + "/a/last");
  EXPECT_EQ(nextPath(*watcher), site_ + "/a/last");
  EXPECT_TRUE(watcher->Close());
}

TEST_F(InotifyWatcherTest, TreeMovedInIsWalkedAndItsFilesReported) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  const std::string incoming = dir_.Sub("outside/new");
  dir_.Write("outside/new/top.php", "x");
  dir_.Write("outside/new/a/one.php", "x");
  dir_.Write("outside/new/b/c/two.php", "x");
  ASSERT_EQ(::symlink("top.php", (incoming + "/to-top").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Sub("outside").c_str(), (incoming + "/to-outside").c_str()), 0);
  ASSERT_EQ(::mkfifo((incoming + "/fifo").c_str(), 0644), 0);

  ASSERT_EQ(::rename(incoming.c_str(), (site_ + "/new").c_str()), 0);
  touch(site_ + "/marker");
  EXPECT_EQ(pathsUntil(*watcher, site_ + "/marker"),
            (std::multiset<std::string>{site_ + "/new/top.php", site_ + "/new/a/one.php", site_ + "/new/b/c/two.php"}));

  const Watched watched = watchedInodes();
  for (const char* sub : {"/new", "/new/a", "/new/b", "/new/b/c"}) EXPECT_TRUE(watched.files.contains(inodeOf(site_ + sub))) << sub;
  EXPECT_FALSE(watched.files.contains(inodeOf(dir_.Sub("outside"))));
  // The new subdirectories are watched: a file written there is seen.
  touch(site_ + "/new/b/c/three.php");
  EXPECT_EQ(nextPath(*watcher), site_ + "/new/b/c/three.php");
  EXPECT_TRUE(watcher->Close());
}

TEST_F(InotifyWatcherTest, TreeMadeAfterStartIsFollowed) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  // Made in place, racing the walks of its directories: some files may be
  // seen both by a walk and by their own event, none may be missed.
  const std::string made = root_ + "/home/dave/public_html/x/y";
  makeDirs(made);
  touch(made + "/deep.php");
  touch(root_ + "/home/dave/public_html/top.php");
  std::set<std::string> expected{made + "/deep.php", root_ + "/home/dave/public_html/top.php"};
  std::set<std::string> seen;
  while (seen != expected) {
    const std::string path = nextPath(*watcher);
    ASSERT_TRUE(expected.contains(path)) << path;
    seen.insert(path);
  }
  const Watched watched = watchedInodes();
  EXPECT_TRUE(watched.dirs.contains(inodeOf(root_ + "/home/dave")));
  for (const char* sub : {"", "/x", "/x/y"}) {
    EXPECT_TRUE(watched.files.contains(inodeOf(root_ + "/home/dave/public_html" + sub))) << sub;
  }
  EXPECT_TRUE(watcher->Close());
}

TEST_F(InotifyWatcherTest, LinksAreNeitherFollowedNorReportedNorAreFifos) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  ASSERT_EQ(::symlink("/etc/passwd", (site_ + "/passwd").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (site_ + "/etc").c_str()), 0);
  // A FIFO closed after writing gives the event a written file gives.
  ASSERT_EQ(::mkfifo((site_ + "/pipe").c_str(), 0644), 0);
  const int fifo = ::open((site_ + "/pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ::close(fifo);
  touch(site_ + "/marker");
  EXPECT_TRUE(pathsUntil(*watcher, site_ + "/marker").empty());
  EXPECT_FALSE(watchedInodes().files.contains(inodeOf("/etc")));
  EXPECT_TRUE(watcher->Close());
}

// Files that come into a site already written have no close after writing
// to wait for: a hard link to a file written elsewhere, an unnamed file
// written and then linked in. Each is reported at its creation, once.
TEST_F(InotifyWatcherTest, FilesLinkedInAlreadyWrittenAreReportedAtTheirCreation) {
  dir_.Write("outside/written.php", "<?php echo 1;");
  auto watcher = start();
  ASSERT_TRUE(watcher);
  ASSERT_EQ(::link(dir_.Sub("outside/written.php").c_str(), (site_ + "/a/linked.php").c_str()), 0);
  const int unnamed = ::open((site_ + "/b").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(unnamed, 0);
  ASSERT_EQ(::write(unnamed, "<?php", 5), 5);
  const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
  ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (site_ + "/b/tmpfile.php").c_str(), AT_SYMLINK_FOLLOW), 0);
  ::close(unnamed);
  // An empty file with one link is a writer's new file: its close says when it is done.
  touch(site_ + "/a/empty.php");
  touch(site_ + "/b/marker");
  EXPECT_EQ(pathsUntil(*watcher, site_ + "/b/marker"),
            (std::multiset<std::string>{site_ + "/a/linked.php", site_ + "/b/tmpfile.php", site_ + "/a/empty.php"}));
  EXPECT_TRUE(watcher->Close());
}

// An unnamed file linked in while empty and written after: its close names
// no entry ("#<inode>"), and the directory is looked through for it.
TEST_F(InotifyWatcherTest, UnnamedFileLinkedInEmptyIsReportedAfterItsClose) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  const int unnamed = ::open((site_ + "/b").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(unnamed, 0);
  const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
  ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (site_ + "/b/late.php").c_str(), AT_SYMLINK_FOLLOW), 0);
  // Its creation, empty, is seen first: nothing to report yet.
  touch(site_ + "/b/marker");
  EXPECT_EQ(nextPath(*watcher), site_ + "/b/marker");
  ASSERT_EQ(::write(unnamed, "<?php", 5), 5);
  ::close(unnamed);
  EXPECT_EQ(nextPath(*watcher), site_ + "/b/late.php");
  EXPECT_TRUE(watcher->Close());
}

// A file the watch configuration ignores is not opened, whatever its event:
// opening a FIFO would release a writer blocked on it. Only the watcher
// opens a file read-only here, so a read-only close tells its open.
TEST_F(InotifyWatcherTest, IgnoredFilesAreNeverOpened) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  common::Fd opens(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(opens);
  ASSERT_GE(::inotify_add_watch(opens.Get(), (site_ + "/a").c_str(), IN_CLOSE_NOWRITE), 0);
  const std::string fifo = site_ + "/a/ignored.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  dir_.Write("root/home/alice/public_html/a/ignored.php", "<?php");
  ASSERT_EQ(::link((site_ + "/a/ignored.php").c_str(), (site_ + "/a/ignored.php.linked").c_str()), 0);
  touch(site_ + "/a/marker");
  EXPECT_TRUE(pathsUntil(*watcher, site_ + "/a/marker").empty());
  // The markers themselves were opened: their read-only closes are the only records.
  char buffer[4096];
  const ssize_t n = ::read(opens.Get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  std::vector<std::string> closed;
  for (ssize_t at = 0; at < n;) {
    const auto* record = reinterpret_cast<const inotify_event*>(buffer + at);
    closed.emplace_back(record->len > 0 ? record->name : "");
    at += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
  }
  EXPECT_EQ(closed, (std::vector<std::string>{"marker", "marker.last"}));
  EXPECT_TRUE(watcher->Close());
}

// Makes a symbolic link at `at` owned by the user.
void userLink(const std::string& target, const std::string& at, uid_t user) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  ASSERT_EQ(::lchown(at.c_str(), user, user), 0) << at;
}

void userDirs(const std::string& path, uid_t user) {
  makeDirs(path);
  ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
}

// A site served through a link in its place (public_html -> www): its
// target is watched under the link's name, at start and when the link is
// made or pointed elsewhere later; a link the rule refuses is logged once.
TEST_F(InotifyWatcherTest, SiteLinkInTheSitesPlaceIsFollowedUnderItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another user need root";
  constexpr uid_t kBob = 1000;
  const std::string bob = root_ + "/home/bob";
  ASSERT_EQ(::rmdir((bob + "/public_html").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(userDirs(bob + "/www", kBob));
  ASSERT_NO_FATAL_FAILURE(userDirs(bob + "/www/sub", kBob));
  ASSERT_NO_FATAL_FAILURE(userLink("www", bob + "/public_html", kBob));
  // Inside a site, a link to the owner's own directory is followed too.
  ASSERT_NO_FATAL_FAILURE(userDirs(bob + "/lib", kBob));
  ASSERT_NO_FATAL_FAILURE(userLink(bob + "/lib", bob + "/www/lib", kBob));
  LogLines log(logging::Level::Error);
  auto watcher = start();
  ASSERT_TRUE(watcher);
  const Watched watched = watchedInodes();
  EXPECT_TRUE(watched.files.contains(inodeOf(bob + "/www")));
  EXPECT_TRUE(watched.files.contains(inodeOf(bob + "/www/sub")));
  EXPECT_TRUE(watched.files.contains(inodeOf(bob + "/lib")));
  touch(bob + "/www/sub/x.php");
  EXPECT_EQ(nextPath(*watcher), bob + "/public_html/sub/x.php");

  // Dave's site comes after start, first as a link to root's directory.
  const std::string dave = root_ + "/home/dave";
  ASSERT_NO_FATAL_FAILURE(userDirs(dave, kBob));
  makeDirs(dave + "/roots");
  ASSERT_NO_FATAL_FAILURE(userDirs(dave + "/own", kBob));
  ASSERT_NO_FATAL_FAILURE(userLink("roots", dave + "/public_html", kBob));
  const std::string refused = "inotify: not following " + dave + "/public_html: site link " + dave +
                              "/public_html of user 1000 leads to " + dave + "/roots of user 0: not followed";
  EXPECT_TRUE(log.WaitFor(refused, 10s));
  // Pointed at the customer's own directory: followed from then on.
  ASSERT_NO_FATAL_FAILURE(userLink("own", dave + "/.next", kBob));
  ASSERT_EQ(::rename((dave + "/.next").c_str(), (dave + "/public_html").c_str()), 0);
  // The walk of the new link may come before or after the file.
  dir_.Write("root/home/dave/own/y.php", "<?php");
  EXPECT_EQ(nextPath(*watcher), dave + "/public_html/y.php");
  EXPECT_FALSE(watchedInodes().files.contains(inodeOf(dave + "/roots")));
  size_t logged = 0;
  for (const std::string& line : log.Lines()) logged += line == refused ? 1 : 0;
  EXPECT_EQ(logged, 1u);
  EXPECT_TRUE(watcher->Close());
}

TEST_F(InotifyWatcherTest, PartiallyWatchedDirectoryReportsMatchingFilesAtCreation) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  touch(root_ + "/home/not-watched.php");
  touch(root_ + "/home/x.always");
  EXPECT_EQ(nextPath(*watcher), root_ + "/home/x.always");
  EXPECT_TRUE(watcher->Close());
}

TEST_F(InotifyWatcherTest, MissingRootWatchesNothing) {
  auto watcher = NewInotifyWatcher(dir_.Sub("missing"), std::make_shared<TestMatcher>(std::vector<std::string>{"/"}), 1);
  ASSERT_TRUE(watcher);
  EXPECT_TRUE((*watcher)->Start());
  const Watched watched = watchedInodes();
  EXPECT_TRUE(watched.files.empty());
  EXPECT_TRUE(watched.dirs.empty());
  EXPECT_TRUE((*watcher)->Close());
}

TEST_F(InotifyWatcherTest, CloseWhileTheConsumerHasStoppedThenTwice) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  for (int i = 0; i < 300; ++i) touch(site_ + "/a/f" + std::to_string(i));
  EXPECT_TRUE(watcher->Close());
  // What was queued before Close comes out, then the channel reports closed.
  size_t queued = 0;
  while (watcher->Events().Recv()) ++queued;
  EXPECT_LE(queued, 300u);
  EXPECT_EQ(watcher->Errors().Recv(), std::nullopt);
  EXPECT_TRUE(watcher->Close());
}

TEST_F(InotifyWatcherTest, CloseWithoutStartAndReleaseWithoutClose) {
  auto matcher = std::make_shared<TestMatcher>(std::vector<std::string>{site_});
  auto never = NewInotifyWatcher(root_, matcher, 1);
  ASSERT_TRUE(never);
  EXPECT_TRUE((*never)->Close());
  EXPECT_EQ((*never)->Events().Recv(), std::nullopt);

  auto dropped = NewInotifyWatcher(root_, matcher, 0);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE((*dropped)->Start());
  dropped->reset();  // the owner releases it without Close
  EXPECT_TRUE(watchedInodes().files.empty());
}

TEST_F(InotifyWatcherTest, CloseEndsAThrottledStartWalk) {
  for (int i = 0; i < 40; ++i) makeDirs(site_ + "/many/d" + std::to_string(i));
  // Weight 300: every directory pauses 100 ms, so the whole walk takes over 4 s.
  auto watcher = NewInotifyWatcher(root_, std::make_shared<TestMatcher>(std::vector<std::string>{site_}), 300);
  ASSERT_TRUE(watcher);
  const auto began = std::chrono::steady_clock::now();
  std::optional<common::Status> started;
  std::thread walker([&] { started = (*watcher)->Start(); });
  EXPECT_TRUE((*watcher)->Close());
  walker.join();
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().Message(), "inotify watcher closed");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

}  // namespace
}  // namespace watcher
