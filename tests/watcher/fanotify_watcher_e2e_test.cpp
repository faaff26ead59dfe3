// The fanotify back-end on real mounts: tmpfs mounts of a private mount
// namespace, a second namespace holding a mount of its own, and the ways
// other than a write that a file gets into a site.
#include "watcher/fanotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command.h"
#include "kernmon/file_handles.h"
#include "log_lines.h"
#include "patterns/matchers.h"
#include "proc/mountinfo.h"
#include "support/namespace_sandbox.h"
#include "support/receive.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::Not;

// Below the sandbox's /home tmpfs. The namespace test marks the mounts of
// every namespace on the host, so the name keeps other tests' files out of
// the watched tree; the process id keeps out those of this suite's other
// tests, which ctest runs as processes of their own, side by side.
const std::string kBase = "/home/velmo-fanotify-e2e-" + std::to_string(::getpid());

std::shared_ptr<const patterns::Matcher> watching(const std::string& dir) {
  return std::make_shared<const patterns::GlobTreeMatcher>(patterns::NewGlobTreeMatcher({dir + "/"}));
}

void writeFile(const std::string& path, std::string_view content = "<?php") {
  common::Fd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path << ": " << common::ErrnoText(errno);
  ASSERT_EQ(::write(fd.Get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

void makeDirectory(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void makeOwnedDirectory(const std::string& path, uid_t owner) {
  makeDirectory(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

void makeOwnedLink(const std::string& path, const std::string& target, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

void mountTmpfs(const std::string& path) {
  ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755"), 0) << path << ": " << common::ErrnoText(errno);
}

ino_t inodeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// The next event, or none when the channel is closed or nothing comes within
// a time that only a broken watcher exceeds.
std::optional<FileEvent> nextEvent(const common::Chan<FileEvent>& events) {
  std::optional<FileEvent> event;
  if (testing_support::ReceiveWithin(events, event) == testing_support::Received::TimedOut) {
    ADD_FAILURE() << "no event within 10 s";
  }
  return event;
}

// A process sleeping in a mount namespace of its own, made from the test's,
// where a tmpfs is mounted on mountPoint; the namespace ends with the process.
class ForeignNamespace {
 public:
  void Start(const std::string& mountPoint) {
    common::Result<common::Child> child = common::Spawn(
        {"unshare",
         {"--mount", "--propagation", "private", "sh", "-c",
          "mount -t tmpfs velmo-ns-tmpfs \"$0\" && echo ready && exec sleep 1000", mountPoint},
         true});
    ASSERT_TRUE(child) << child.error().Message();
    child_ = std::move(*child);
    // Ready once the mount is in place: the script says so on its output.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(child_.stdoutPipe.Get(), &c, 1) == 1) line += c;
    ASSERT_EQ(line, "ready\n");
  }
  // The path as seen inside the namespace.
  std::string Inside(const std::string& path) const { return "/proc/" + std::to_string(child_.Pid()) + "/root" + path; }
  uint64_t Inode() const {
    struct stat status {};
    EXPECT_EQ(::stat(("/proc/" + std::to_string(child_.Pid()) + "/ns/mnt").c_str(), &status), 0);
    return status.st_ino;
  }

 private:
  common::Child child_;
};

class FanotifyWatcherTest : public testing_support::SandboxTest {
 protected:
  void SetUp() override {
    testing_support::SandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeDirectory(kBase);
  }
  void TearDown() override { ::unsetenv(kMountWatchTimeoutVariable); }

  std::unique_ptr<FanotifyWatcher> open(std::vector<std::string> prefixes = {kBase}) {
    auto watcher = NewFanotifyWatcher(watching(kBase), std::move(prefixes));
    EXPECT_TRUE(watcher) << watcher.error().Message();
    return watcher ? std::move(*watcher) : nullptr;
  }
};

TEST_F(FanotifyWatcherTest, WrittenFileArrivesWithItsPathStatusAndHeader) {
  LogLines log(logging::Level::Trace);
  auto watcher = open();
  ASSERT_TRUE(watcher->Start());
  EXPECT_THAT(log.Lines(), Contains("fanotify: watching /home"));
  makeDirectory(kBase + "/site");
  const size_t descriptors = openDescriptors();

  // On the marked mount but outside the watched tree: dropped, handle closed.
  writeFile("/home/other.php");
  writeFile(kBase + "/site/index.php");
  std::optional<FileEvent> event = nextEvent(watcher->Events());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Path, kBase + "/site/index.php");
  ASSERT_TRUE(event->FileInfo);
  EXPECT_EQ(event->FileInfo->Stat.st_ino, inodeOf(kBase + "/site/index.php"));
  ASSERT_TRUE(event->Header);
  EXPECT_EQ(event->Header->View(), "<?php");
  // Both handles were closed by the watcher's task, in order: the rejected
  // one was handled before the one taken.
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_THAT(log.Lines(), Contains("fanotify: ignoring /home/other.php"));
  EXPECT_THAT(log.Lines(), Contains("fanotify: event " + kBase + "/site/index.php"));

  EXPECT_TRUE(watcher->Close());
  EXPECT_FALSE(watcher->Events().Recv());
  EXPECT_FALSE(watcher->Errors().Recv());
}

TEST_F(FanotifyWatcherTest, MountAddedAfterStartIsMarkedAtTheNextRefresh) {
  ::setenv(kMountWatchTimeoutVariable, "50", 1);
  LogLines log(logging::Level::Trace);
  const std::string late = kBase + "/late";
  makeDirectory(late);
  auto watcher = open();
  EXPECT_EQ(watcher->MountWatchTimeout(), 50ms);
  ASSERT_TRUE(watcher->Start());
  EXPECT_THAT(log.Lines(), Not(Contains("fanotify: watching " + late)));

  mountTmpfs(late);
  ASSERT_TRUE(log.WaitFor("fanotify: watching " + late, 10s));
  writeFile(late + "/a.php");
  std::optional<FileEvent> event = nextEvent(watcher->Events());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Path, late + "/a.php");
  EXPECT_TRUE(event->Header);
  EXPECT_TRUE(watcher->Close());
}

TEST_F(FanotifyWatcherTest, MountOfAnotherNamespaceIsMarkedInsideIt) {
  const std::string theirs = kBase + "/ns";
  makeDirectory(theirs);
  ForeignNamespace ns;
  ASSERT_NO_FATAL_FAILURE(ns.Start(theirs));
  LogLines log(logging::Level::Trace);
  auto watcher = open();
  watcher->EnableCheckNamespaces(true);
  ASSERT_TRUE(watcher->Start());
  // Only the mount of a file system this namespace does not show is marked
  // inside it: /home's is marked whole, in every namespace, from here.
  const std::string inode = std::to_string(ns.Inode());
  EXPECT_THAT(log.Lines(), Contains("fanotify: watching " + theirs + " in mount namespace " + inode));
  EXPECT_THAT(log.Lines(), Not(Contains("fanotify: watching /home in mount namespace " + inode)));

  // The tmpfs exists only in the other namespace; ours has a bare directory there.
  writeFile(ns.Inside(theirs + "/upload.php"));
  std::optional<FileEvent> event = nextEvent(watcher->Events());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Path, theirs + "/upload.php");
  ASSERT_TRUE(event->FileInfo);
  EXPECT_EQ(event->FileInfo->Stat.st_ino, inodeOf(ns.Inside(theirs + "/upload.php")));
  EXPECT_TRUE(watcher->Close());
}

TEST_F(FanotifyWatcherTest, NoPrefixMarksNothing) {
  LogLines log(logging::Level::Trace);
  auto watcher = open({});
  ASSERT_TRUE(watcher->Start());
  // The way files are to be read (and the event queues' length, unless
  // another test's instances hold the host's limit raised), no mark.
  EXPECT_THAT(log.Lines(), testing::Contains(testing::StartsWith("fanotify: inspecting written files by ")));
  EXPECT_THAT(log.Lines(), testing::Each(testing::AnyOf(testing::StartsWith("fanotify: inspecting written files by "),
                                                        testing::StartsWith("fanotify: event queues of "))));
  EXPECT_TRUE(watcher->Close());
}

TEST_F(FanotifyWatcherTest, CloseWithoutStartClosesBothChannelsOnce) {
  const size_t descriptors = openDescriptors();
  auto watcher = open();
  EXPECT_TRUE(watcher->Close());
  EXPECT_FALSE(watcher->Events().Recv());
  EXPECT_FALSE(watcher->Errors().Recv());
  EXPECT_TRUE(watcher->Close());  // returns at once
  watcher.reset();
  EXPECT_EQ(openDescriptors(), descriptors);
}

// A consumer that stopped taking events does not hold Close up: the pending
// events are dropped with their handles.
TEST_F(FanotifyWatcherTest, CloseDoesNotWaitForTheConsumer) {
  auto watcher = open();
  ASSERT_TRUE(watcher->Start());
  for (int i = 0; i < 10; ++i) writeFile(kBase + "/f" + std::to_string(i) + ".php");
  ASSERT_TRUE(nextEvent(watcher->Events()));
  const size_t before = openDescriptors();
  EXPECT_TRUE(watcher->Close());
  EXPECT_LT(openDescriptors(), before);  // the instance and its untaken handles are gone
  EXPECT_FALSE(watcher->Events().Recv());
  EXPECT_FALSE(watcher->Errors().Recv());
}

// Runs a shell command as the user, with $0 set to arg.
void asCustomer(uid_t user, const std::string& command, const std::string& arg) {
  const std::string id = std::to_string(user);
  common::Result<common::CommandOutput> ran = common::RunCommand(
      {"setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "sh", "-c", command, arg}, false, true});
  ASSERT_TRUE(ran) << ran.error().Message();
}

// Every event up to the one for marker, which the test writes last: the
// back-end delivers what came before it first.
std::vector<FileEvent> eventsUntil(const common::Chan<FileEvent>& events, const std::string& marker) {
  writeFile(marker);
  std::vector<FileEvent> got;
  while (std::optional<FileEvent> event = nextEvent(events)) {
    got.push_back(std::move(*event));
    if (got.back().Path == marker) break;
  }
  EXPECT_FALSE(got.empty() || got.back().Path != marker) << "the marker " << marker << " never came";
  return got;
}

size_t countOf(const std::vector<FileEvent>& events, const std::string& path) {
  size_t count = 0;
  for (const FileEvent& event : events) count += event.Path == path;
  return count;
}

// The file event for path as a written file's: its status is that of the
// file now at path, and its header was read.
void expectWrittenFile(const std::vector<FileEvent>& events, const std::string& path) {
  const FileEvent* found = nullptr;
  for (const FileEvent& event : events) {
    if (event.Path == path) found = &event;
  }
  ASSERT_NE(found, nullptr) << path << " was not reported";
  ASSERT_TRUE(found->FileInfo) << path;
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
  EXPECT_EQ(found->FileInfo->Stat.st_ino, status.st_ino) << path;
  ASSERT_TRUE(found->Header) << path;
  EXPECT_EQ(found->Header->View(), "<?php") << path;
}

common::Fd openPath(const std::string& path, int flags = O_PATH) {
  common::Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  EXPECT_TRUE(fd) << path << ": " << common::ErrnoText(errno);
  return fd;
}

// This namespace's mounts as the back-end keeps them, with the id that the
// identities of the file system at path carry.
OwnMounts ownMountsWith(const std::string& path) {
  common::Result<std::vector<proc::MountInfo>> table = proc::SelfMountInfo();
  EXPECT_TRUE(table);
  OwnMounts mounts = OwnMounts::FromTable(*table);
  common::Fd at = openPath(path);
  common::Result<uint64_t> fsid = kernmon::FileSystemIdOf(at.Get());
  EXPECT_TRUE(fsid) << fsid.error().Message();
  struct stat status {};
  EXPECT_EQ(::fstat(at.Get(), &status), 0);
  mounts.AddFileSystemId(*fsid, status.st_dev);
  return mounts;
}

kernmon::FileIdentity identityView(const std::string& bytes) {
  return kernmon::FileIdentity{std::as_bytes(std::span(bytes.data(), bytes.size()))};
}

TEST_F(FanotifyWatcherTest, DirectoriesAreFoundByIdentityThroughAMountOfTheirFileSystem) {
  const std::string fs = kBase + "/fs";
  makeDirectory(fs);
  mountTmpfs(fs);
  makeDirectory(fs + "/a");
  makeDirectory(fs + "/a/b");
  makeDirectory(fs + "/outside");
  common::Result<std::string> b = kernmon::IdentityOf(openPath(fs + "/a/b").Get());
  common::Result<std::string> outside = kernmon::IdentityOf(openPath(fs + "/outside").Get());
  ASSERT_TRUE(b && outside);
  const size_t descriptors = openDescriptors();

  common::Result<OpenDirectory> found = ResolveDirectory(ownMountsWith(fs), identityView(*b));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Path, fs + "/a/b");
  struct stat status {};
  ASSERT_EQ(::fstat(found->Fd.Get(), &status), 0);
  EXPECT_EQ(status.st_ino, inodeOf(fs + "/a/b"));
  found->Fd.Reset();

  // Moved: found where it is now.
  ASSERT_EQ(::rename((fs + "/a").c_str(), (fs + "/c").c_str()), 0);
  found = ResolveDirectory(ownMountsWith(fs), identityView(*b));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Path, fs + "/c/b");
  found->Fd.Reset();

  // Shown only through a bind mount of one directory of it: what lies
  // outside that directory has no path here.
  const std::string view = kBase + "/view";
  makeDirectory(view);
  ASSERT_EQ(::mount((fs + "/c").c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::umount2(fs.c_str(), MNT_DETACH), 0);
  const OwnMounts viewOnly = ownMountsWith(view);
  found = ResolveDirectory(viewOnly, identityView(*b));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Path, view + "/b");
  found->Fd.Reset();
  EXPECT_FALSE(ResolveDirectory(viewOnly, identityView(*outside)));

  // Removed: gone.
  ASSERT_EQ(::rmdir((view + "/b").c_str()), 0);
  common::Result<OpenDirectory> gone = ResolveDirectory(viewOnly, identityView(*b));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(common::IsErrno(gone.error(), ESTALE)) << gone.error().Message();
  // A file system that has no mount here.
  EXPECT_FALSE(ResolveDirectory(OwnMounts(), identityView(*b)));
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(FanotifyWatcherTest, APathThatIsNotThisNamespacesIsToldAgainThroughTheFilesHandle) {
  makeDirectory(kBase + "/site");
  writeFile(kBase + "/site/x.php");
  const OwnMounts mounts = ownMountsWith(kBase);
  common::Fd file = openPath(kBase + "/site/x.php", O_RDONLY);
  common::Result<OpenFileStatus> status = StatusOf(file.Get());
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(status->MountId);
  EXPECT_TRUE(mounts.IsOwnMount(*status->MountId));
  EXPECT_EQ(status->Stat.st_ino, inodeOf(kBase + "/site/x.php"));

  // Ours: kept as it is, even when it no longer names the file.
  EXPECT_EQ(OwnPath(mounts, file.Get(), kBase + "/elsewhere.php", *status), kBase + "/elsewhere.php");
  // Through a mount of another namespace, where the path names nothing here.
  OpenFileStatus foreign = *status;
  foreign.MountId = *status->MountId + 100000;
  EXPECT_EQ(OwnPath(mounts, file.Get(), kBase + "/bound/x.php", foreign), kBase + "/site/x.php");
  // A copy of our mounts in another namespace: the same path names the same file.
  EXPECT_EQ(OwnPath(mounts, file.Get(), kBase + "/site/x.php", foreign), kBase + "/site/x.php");
  // On a file system this namespace does not show: kept, there is nothing better.
  OpenFileStatus unseen = foreign;
  unseen.Stat.st_dev = makedev(255, 255);
  EXPECT_EQ(OwnPath(mounts, file.Get(), "/srv/theirs.php", unseen), "/srv/theirs.php");

  // A temporary file linked in: its descriptor names the removed first name.
  common::Fd temporary(::open((kBase + "/site").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_TRUE(temporary);
  const std::string self = "/proc/self/fd/" + std::to_string(temporary.Get());
  ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (kBase + "/site/tmp.php").c_str(), AT_SYMLINK_FOLLOW), 0);
  common::Result<std::string> named = kernmon::ResolveFdPath(temporary.Get());
  ASSERT_TRUE(named);
  ASSERT_TRUE(named->ends_with(" (deleted)")) << *named;
  common::Result<OpenFileStatus> temporaryStatus = StatusOf(temporary.Get());
  ASSERT_TRUE(temporaryStatus);
  EXPECT_EQ(OwnPath(mounts, temporary.Get(), *named, *temporaryStatus), kBase + "/site/tmp.php");
}

// The ways other than a write that a file gets into a site, each as a
// customer would take it; each case's site is a directory of its own.
TEST_F(FanotifyWatcherTest, FilesThatGetIntoASiteOtherwiseThanWrittenAreReported) {
  using Steps = std::function<void(const std::string& site, const std::string& outside)>;
  struct Case {
    std::string name;
    Steps before;  // before the watcher starts: no close after writing of these files reaches it
    Steps steps;
    std::vector<std::string> reported;  // below the site
  };
  const auto nothing = [](const std::string&, const std::string&) {};
  common::Fd keptOpen;  // the linked temporary file's, closed once the case is checked
  const std::vector<Case> cases = {
      {"MovedInFromOutside", [](const std::string&, const std::string& outside) { writeFile(outside + "/moved.php"); },
       [](const std::string& site, const std::string& outside) {
         ASSERT_EQ(::rename((outside + "/moved.php").c_str(), (site + "/moved.php").c_str()), 0);
       },
       {"moved.php"}},
      {"RenamedWithinTheSite", [](const std::string& site, const std::string&) { writeFile(site + "/.upload.tmp"); },
       [](const std::string& site, const std::string&) {
         ASSERT_EQ(::rename((site + "/.upload.tmp").c_str(), (site + "/uploaded.php").c_str()), 0);
       },
       {"uploaded.php"}},
      {"HardLinkFromOutside",
       [](const std::string&, const std::string& outside) { writeFile(outside + "/linked.php"); },
       [](const std::string& site, const std::string& outside) {
         ASSERT_EQ(::link((outside + "/linked.php").c_str(), (site + "/linked.php").c_str()), 0);
       },
       {"linked.php"}},
      {"HardLinkWhoseFirstNameIsRemoved",
       [](const std::string&, const std::string& outside) { writeFile(outside + "/only.php"); },
       [](const std::string& site, const std::string& outside) {
         ASSERT_EQ(::link((outside + "/only.php").c_str(), (site + "/only.php").c_str()), 0);
         ASSERT_EQ(::unlink((outside + "/only.php").c_str()), 0);
       },
       {"only.php"}},
      {"TemporaryFileLinkedInAndKeptOpen", nothing,
       [&](const std::string& site, const std::string&) {
         keptOpen.Reset(::open(site.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
         ASSERT_TRUE(keptOpen) << common::ErrnoText(errno);
         ASSERT_EQ(::write(keptOpen.Get(), "<?php", 5), 5);
         const std::string self = "/proc/self/fd/" + std::to_string(keptOpen.Get());
         ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (site + "/tmpfile.php").c_str(), AT_SYMLINK_FOLLOW), 0);
       },
       {"tmpfile.php"}},
      {"ExchangedWithAServedFile",
       [](const std::string&, const std::string& outside) { writeFile(outside + "/swap.php"); },
       [](const std::string& site, const std::string& outside) {
         ASSERT_EQ(::renameat2(AT_FDCWD, (outside + "/swap.php").c_str(), AT_FDCWD, (site + "/index.php").c_str(),
                               RENAME_EXCHANGE),
                   0);
       },
       {"index.php"}},
      {"DirectoryOfScriptsMovedIn",
       [](const std::string&, const std::string& outside) {
         makeDirectory(outside + "/kit");
         makeDirectory(outside + "/kit/sub");
         writeFile(outside + "/kit/a.php");
         writeFile(outside + "/kit/sub/b.php");
       },
       [](const std::string& site, const std::string& outside) {
         ASSERT_EQ(::rename((outside + "/kit").c_str(), (site + "/kit").c_str()), 0);
       },
       {"kit/a.php", "kit/sub/b.php"}},
  };
  const auto siteOf = [](const Case& c) { return kBase + "/" + c.name + "/site"; };
  const auto outsideOf = [](const Case& c) { return kBase + "/" + c.name + "/private"; };
  for (const Case& c : cases) {
    makeDirectory(kBase + "/" + c.name);
    makeDirectory(siteOf(c));
    makeDirectory(outsideOf(c));
    writeFile(siteOf(c) + "/index.php", "hello");  // served before the watcher starts
    ASSERT_NO_FATAL_FAILURE(c.before(siteOf(c), outsideOf(c))) << c.name;
  }
  auto watcher = NewFanotifyWatcher(watching(kBase + "/*/site"), {kBase});
  ASSERT_TRUE(watcher) << watcher.error().Message();
  ASSERT_TRUE((*watcher)->Start());
  const size_t descriptors = openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.steps(siteOf(c), outsideOf(c)));
    const std::vector<FileEvent> got = eventsUntil((*watcher)->Events(), siteOf(c) + "/marker.php");
    for (const std::string& path : c.reported) expectWrittenFile(got, siteOf(c) + "/" + path);
    for (const FileEvent& event : got) EXPECT_EQ(event.Path.find("/private/"), std::string::npos) << event.Path;
    keptOpen.Reset();
  }
  // Every directory, mount and file opened on the way was closed again.
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_TRUE((*watcher)->Close());
}

// A file written as usual is reported once, at its close after writing; one
// created and held open empty is left to that close too.
TEST_F(FanotifyWatcherTest, AnOrdinaryWriteIsReportedOnceAtItsClose) {
  makeDirectory(kBase + "/site");
  auto watcher = open();
  ASSERT_TRUE(watcher->Start());
  const std::string site = kBase + "/site";
  writeFile(site + "/plain.php");
  common::Fd slow(::open((site + "/slow.php").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_TRUE(slow);
  // What must not happen is a report of the empty file once the time a
  // creation is given to be closed has run out: that time is waited out.
  std::this_thread::sleep_for(2 * kCreationGrace);
  std::vector<FileEvent> got = eventsUntil(watcher->Events(), site + "/first.php");
  EXPECT_EQ(countOf(got, site + "/plain.php"), 1u);
  EXPECT_EQ(countOf(got, site + "/slow.php"), 0u);

  ASSERT_EQ(::write(slow.Get(), "<?php", 5), 5);
  slow.Reset();
  got = eventsUntil(watcher->Events(), site + "/second.php");
  EXPECT_EQ(countOf(got, site + "/slow.php"), 1u);
  EXPECT_EQ(countOf(got, site + "/plain.php"), 0u);
  EXPECT_TRUE(watcher->Close());
}

// A customer's own bind mount of their site, made in a user namespace of
// their own: its mounts are not this namespace's, and the path its
// descriptor gives names nothing here; the file is reported by its path here.
TEST_F(FanotifyWatcherTest, WrittenThroughTheCustomersOwnBindMount) {
  constexpr uid_t kCustomer = 1000;
  const std::string home = kBase + "/customer";
  makeOwnedDirectory(home, kCustomer);
  makeOwnedDirectory(home + "/site", kCustomer);
  makeOwnedDirectory(home + "/bound", kCustomer);
  writeFile(home + "/site/index.php", "hello");
  ASSERT_EQ(::chown((home + "/site/index.php").c_str(), kCustomer, kCustomer), 0);
  auto watcher = NewFanotifyWatcher(watching(home + "/site"), {kBase});
  ASSERT_TRUE(watcher) << watcher.error().Message();
  ASSERT_TRUE((*watcher)->Start());

  ASSERT_NO_FATAL_FAILURE(asCustomer(kCustomer,
                                     "unshare -Urm sh -c 'mount --bind \"$0/site\" \"$0/bound\" && "
                                     "printf \"<?php\" > \"$0/bound/new.php\" && "
                                     "printf \"<?php\" > \"$0/bound/index.php\"' \"$0\"",
                                     home));
  const std::vector<FileEvent> got = eventsUntil((*watcher)->Events(), home + "/site/marker.php");
  expectWrittenFile(got, home + "/site/new.php");
  expectWrittenFile(got, home + "/site/index.php");  // an old file rewritten there: no new entry at all
  for (const FileEvent& event : got) EXPECT_EQ(event.Path.find("/bound/"), std::string::npos) << event.Path;
  EXPECT_TRUE((*watcher)->Close());
}

// Without the entry group (its creation refused, as an old kernel does),
// the back-end says so once and watches writes all the same.
TEST_F(FanotifyWatcherTest, WithoutTheEntryGroupMovesAreNotSeenAndThatIsSaidOnce) {
  ::setenv(kMountWatchTimeoutVariable, "50", 1);
  LogLines log(logging::Level::Trace);
  makeDirectory(kBase + "/site");
  makeDirectory(kBase + "/private");
  writeFile(kBase + "/private/moved.php");
  auto watcher = NewFanotifyWatcher(watching(kBase + "/site"), {kBase}, [] {
    return common::Result<std::unique_ptr<kernmon::FanotifyEntryGroup>>(
        common::Fail(common::Error::FromErrno(EINVAL, "fanotify_init")));
  });
  ASSERT_TRUE(watcher) << watcher.error().Message();
  ASSERT_TRUE((*watcher)->Start());
  const std::string said =
      "fanotify: moves and links into watched directories are not seen: fanotify_init: invalid argument";
  EXPECT_THAT(log.Lines(), Contains(said));
  ASSERT_TRUE(log.WaitFor("fanotify: watching /home", 10s, 3));  // two refreshes later

  ASSERT_EQ(::rename((kBase + "/private/moved.php").c_str(), (kBase + "/site/moved.php").c_str()), 0);
  writeFile(kBase + "/site/written.php");
  std::optional<FileEvent> event = nextEvent((*watcher)->Events());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Path, kBase + "/site/written.php");
  size_t saidTimes = 0;
  for (const std::string& line : log.Lines()) saidTimes += line == said;
  EXPECT_EQ(saidTimes, 1u);
  EXPECT_TRUE((*watcher)->Close());
}

// A site served through a symbolic link in its place: events come with the
// link's target's paths, and are reported under the link's name. A link to
// another user's directory is not followed, and said so once.
TEST_F(FanotifyWatcherTest, ASiteTurnedIntoALinkIsReportedUnderTheLinksName) {
  ::setenv(kMountWatchTimeoutVariable, "50", 1);
  LogLines log(logging::Level::Info);
  const std::string alice = kBase + "/alice";
  makeOwnedDirectory(alice, 1000);
  makeOwnedDirectory(alice + "/www", 1000);
  makeOwnedLink(alice + "/public_html", "www", 1000);
  const std::string bob = kBase + "/bob";
  makeOwnedDirectory(bob, 1001);
  makeOwnedLink(bob + "/public_html", alice + "/www", 1001);
  auto watcher = NewFanotifyWatcher(watching(kBase + "/*/public_html"), {kBase});
  ASSERT_TRUE(watcher) << watcher.error().Message();
  ASSERT_TRUE((*watcher)->Start());

  writeFile(alice + "/www/in-target.php");
  writeFile(alice + "/public_html/through-link.php");
  const std::vector<FileEvent> got = eventsUntil((*watcher)->Events(), alice + "/public_html/marker.php");
  EXPECT_EQ(countOf(got, alice + "/public_html/in-target.php"), 1u);
  EXPECT_EQ(countOf(got, alice + "/public_html/through-link.php"), 1u);
  for (const FileEvent& event : got) EXPECT_EQ(event.Path.find("/www/"), std::string::npos) << event.Path;

  const std::string refused =
      "fanotify: site link " + bob + "/public_html of user 1001 leads to " + alice + "/www of user 1000: not followed";
  ASSERT_TRUE(log.WaitFor(refused, 10s));
  // The refreshes that come after find it again and say nothing more.
  ::setenv(kMountWatchTimeoutVariable, "50", 1);
  LogLines trace(logging::Level::Trace);
  ASSERT_TRUE(trace.WaitFor("fanotify: watching /home", 10s, 2));
  EXPECT_THAT(trace.Lines(), Not(Contains(refused)));
  EXPECT_TRUE((*watcher)->Close());
}

// A link made once the watcher runs: the scripts its target already holds
// are served from then on, and are reported under the link's name.
TEST_F(FanotifyWatcherTest, ASiteLinkMadeAfterStartReportsWhatItsTargetHolds) {
  const std::string carol = kBase + "/carol";
  makeOwnedDirectory(carol, 1000);
  makeOwnedDirectory(carol + "/public_html", 1000);
  makeOwnedDirectory(carol + "/kit", 1000);
  writeFile(carol + "/kit/waiting.php");
  // The marker lies in another site: the walk of the link's target may come
  // after it is written, and would report it too.
  const std::string other = kBase + "/dave";
  makeOwnedDirectory(other, 1001);
  makeOwnedDirectory(other + "/public_html", 1001);
  auto watcher = NewFanotifyWatcher(watching(kBase + "/*/public_html"), {kBase});
  ASSERT_TRUE(watcher) << watcher.error().Message();
  ASSERT_TRUE((*watcher)->Start());

  ASSERT_NO_FATAL_FAILURE(asCustomer(1000, "mv \"$0/public_html\" \"$0/old\" && ln -s kit \"$0/public_html\"", carol));
  std::vector<FileEvent> got = eventsUntil((*watcher)->Events(), other + "/public_html/marker.php");
  expectWrittenFile(got, carol + "/public_html/waiting.php");
  writeFile(carol + "/kit/later.php");
  got = eventsUntil((*watcher)->Events(), other + "/public_html/marker2.php");
  EXPECT_EQ(countOf(got, carol + "/public_html/later.php"), 1u);
  EXPECT_TRUE((*watcher)->Close());
}

}  // namespace
}  // namespace watcher
