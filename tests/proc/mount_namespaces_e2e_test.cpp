// Real mount namespaces: a process of the test holds a namespace of its own
// with a tmpfs mounted only there.
#include "proc/mount_namespaces.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/command.h"
#include "proc/mountinfo.h"
#include "reports.h"
#include "support/temp_dir.h"

namespace proc {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

constexpr char kTmpfsSource[] = "velmo-ns-tmpfs";

uint64_t InodeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

const MountInfo* FindMount(const std::vector<MountInfo>& mounts, const std::string& point) {
  auto it = std::find_if(mounts.begin(), mounts.end(), [&](const MountInfo& m) { return m.MountPoint == point; });
  return it == mounts.end() ? nullptr : &*it;
}

// A process sleeping in a new private mount namespace where a tmpfs is mounted
// on mountPoint; the namespace ends with the process.
class ForeignNamespace {
 public:
  // extraUnshareArgs: "--pid --fork --kill-child --mount-proc" gives the
  // namespace a proc file system of its own PID namespace, as a container has
  // (--kill-child: the forked sleeper dies with unshare).
  void Start(const std::string& mountPoint, std::vector<std::string> extraUnshareArgs = {}) {
    std::vector<std::string> args = {"--mount", "--propagation", "private"};
    args.insert(args.end(), extraUnshareArgs.begin(), extraUnshareArgs.end());
    args.insert(args.end(), {"sh", "-c", "mount -t tmpfs " + std::string(kTmpfsSource) +
                                             " \"$0\" && echo ready && exec sleep 1000",
                             mountPoint});
    common::Result<common::Child> child = common::Spawn({"unshare", args, true});
    ASSERT_TRUE(child) << child.error().Message();
    child_ = std::move(*child);
    // Ready once the mount is in place: the script says so on its output.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(child_.stdoutPipe.Get(), &c, 1) == 1) line += c;
    ASSERT_EQ(line, "ready\n");
    inode_ = InodeOf(Path("ns/mnt"));
  }
  std::string Path(const std::string& name) const { return "/proc/" + std::to_string(child_.Pid()) + "/" + name; }
  uint64_t Inode() const { return inode_; }
  common::Fd Open() const { return common::Fd(::open(Path("ns/mnt").c_str(), O_RDONLY | O_CLOEXEC)); }

 private:
  common::Child child_;
  uint64_t inode_ = 0;
};

class MountNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    mountPoint = dir.Sub("ns-only");
    std::filesystem::create_directory(mountPoint);
  }

  testing_support::TempDir dir;
  std::string mountPoint;
  Reports reports;
};

TEST_F(MountNamespaces, FindsAnotherNamespaceWithItsOwnTable) {
  ForeignNamespace ns;
  ASSERT_NO_FATAL_FAILURE(ns.Start(mountPoint));

  common::Result<uint64_t> self = GetSelfNamespace();
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(*self, InodeOf("/proc/self/ns/mnt"));
  EXPECT_NE(*self, ns.Inode());

  common::Result<NamespaceMountInfos> namespaces = ReadNamespacesMountInfo(reports.Reporter());
  ASSERT_TRUE(namespaces) << namespaces.error().Message();
  EXPECT_FALSE(namespaces->contains(*self));
  ASSERT_TRUE(namespaces->contains(ns.Inode()));
  const NamespaceMountInfo& found = namespaces->at(ns.Inode());
  EXPECT_EQ(InodeOf("/proc/self/fd/" + std::to_string(found.Fd.Get())), ns.Inode());
  const MountInfo* tmpfs = FindMount(found.Info, mountPoint);
  ASSERT_NE(tmpfs, nullptr);
  EXPECT_EQ(tmpfs->FsType, "tmpfs");
  EXPECT_EQ(tmpfs->Source, kTmpfsSource);

  common::Result<std::vector<MountInfo>> own = SelfMountInfo();
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(FindMount(*own, mountPoint), nullptr);
  EXPECT_THAT(MountPoints(*own), Contains("/"));
}

// A container's namespace has a /proc of its own PID namespace, in which the
// child reading the table does not exist; the table is still read.
TEST_F(MountNamespaces, ReadsANamespaceWithItsOwnProcfs) {
  ForeignNamespace ns;
  ASSERT_NO_FATAL_FAILURE(ns.Start(mountPoint, {"--pid", "--fork", "--kill-child", "--mount-proc"}));
  common::Result<NamespaceMountInfos> namespaces = ReadNamespacesMountInfo(reports.Reporter());
  ASSERT_TRUE(namespaces) << namespaces.error().Message();
  ASSERT_TRUE(namespaces->contains(ns.Inode()));
  EXPECT_NE(FindMount(namespaces->at(ns.Inode()).Info, mountPoint), nullptr);
  EXPECT_THAT(reports.Texts(), Not(Contains(testing::HasSubstr("/proc/self/mountinfo"))));
}

TEST_F(MountNamespaces, RecordsFollowTheDescriptorsFromNamespaceToNamespace) {
  ForeignNamespace ns;
  ASSERT_NO_FATAL_FAILURE(ns.Start(mountPoint));
  common::Fd own(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  common::Fd foreign = ns.Open();
  ASSERT_TRUE(own && foreign);

  common::Result<std::vector<std::string>> records =
      readNamespacesMountInfo({own.Get(), foreign.Get(), -1, own.Get()}, reports.Reporter());
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 4u);
  common::Result<std::vector<MountInfo>> first = ParseMountInfo((*records)[0]);
  common::Result<std::vector<MountInfo>> second = ParseMountInfo((*records)[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(FindMount(*first, mountPoint), nullptr);
  EXPECT_NE(FindMount(*second, mountPoint), nullptr);
  // A namespace that cannot be entered leaves the child where it was.
  EXPECT_EQ((*records)[2], "");
  EXPECT_EQ((*records)[3], (*records)[0]);
  EXPECT_THAT(reports.Texts(), ElementsAre("read_ns_mountinfo: setns failed with: Bad file descriptor"));
}

TEST_F(MountNamespaces, MarksAMountThatExistsOnlyInTheOtherNamespace) {
  ForeignNamespace ns;
  ASSERT_NO_FATAL_FAILURE(ns.Start(mountPoint));
  common::Fd fanotify(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fanotify) << common::ErrnoText(errno);
  common::Fd foreign = ns.Open();
  ASSERT_TRUE(foreign);

  common::Status marked =
      NamespaceFanotifyMark(fanotify.Get(), foreign.Get(), {mountPoint, dir.Sub("gone")}, reports.Reporter());
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_THAT(reports.Texts(), IsEmpty());  // a mount point that is gone is no failure

  // Our own directory under the mount point is not on the marked mount: no
  // event of it can come before the one written inside the namespace.
  std::ofstream(mountPoint + "/ours") << "x";
  const std::string theirs = ns.Path("root") + mountPoint + "/theirs";
  std::ofstream(theirs) << "x";

  pollfd ready{fanotify.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no event within 10 s";
  alignas(fanotify_event_metadata) char buffer[4096];
  const ssize_t n = ::read(fanotify.Get(), buffer, sizeof buffer);
  ASSERT_GE(n, static_cast<ssize_t>(sizeof(fanotify_event_metadata)));
  const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
  common::Fd file(event->fd);
  EXPECT_TRUE(event->mask & FAN_CLOSE_WRITE);
  struct stat status {};
  ASSERT_EQ(::fstat(file.Get(), &status), 0);
  EXPECT_EQ(status.st_ino, InodeOf(theirs));
}

TEST_F(MountNamespaces, MarkFailuresAreReportedButDoNotFail) {
  common::Fd own(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(own);
  common::Status marked = NamespaceFanotifyMark(-1, own.Get(), {"/", "/"}, reports.Reporter());
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_THAT(reports.Texts(), ElementsAre("fanotify_mark failed with: Bad file descriptor",
                                           "fanotify_mark failed with: Bad file descriptor"));
}

// Each call has its own pipes and child; calls from several threads at once
// (while other threads exist at every fork) do not disturb one another.
TEST_F(MountNamespaces, CallsFromSeveralThreadsAtOnce) {
  ForeignNamespace ns;
  ASSERT_NO_FATAL_FAILURE(ns.Start(mountPoint));
  common::Fd fanotify(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  common::Fd foreign = ns.Open();
  ASSERT_TRUE(fanotify && foreign);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 5; ++k) {
          common::Result<NamespaceMountInfos> namespaces = ReadNamespacesMountInfo(reports.Reporter());
          if (!namespaces || !namespaces->contains(ns.Inode()) ||
              FindMount(namespaces->at(ns.Inode()).Info, mountPoint) == nullptr) {
            ++failures;
          }
          if (!NamespaceFanotifyMark(fanotify.Get(), foreign.Get(), {mountPoint}, reports.Reporter())) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace proc
