// Real mount namespaces: a process of the test holds a namespace of its own
// with a tmpfs mounted only there.
#include "proc/mount_namespaces.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  common::Result<common::Fd> opened = OpenNamespace(ns.Inode(), found);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(InodeOf("/proc/self/fd/" + std::to_string(opened->Get())), ns.Inode());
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

// Processes in mount namespaces of their own, made by unshare in forked
// children of the test, which wait until the test lets them go.
class ManyNamespaces {
 public:
  explicit ManyNamespaces(int count) {
    common::Result<common::Pipe> release = common::MakePipe();
    common::Result<common::Pipe> ready = common::MakePipe();
    EXPECT_TRUE(release && ready);
    if (!release || !ready) return;
    for (int k = 0; k < count; ++k) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // The release comes once the test closes its end: the children keep none.
        ::close(release->write.Get());
        const char status = ::unshare(CLONE_NEWNS) == 0 ? 'y' : 'n';
        (void)!::write(ready->write.Get(), &status, 1);
        char byte;
        (void)!::read(release->read.Get(), &byte, 1);
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    for (size_t k = 0; k < pids_.size(); ++k) {
      char status = 'n';
      EXPECT_EQ(::read(ready->read.Get(), &status, 1), 1);
      EXPECT_EQ(status, 'y');
    }
    release_ = std::move(release->write);
  }
  ~ManyNamespaces() {
    release_.Reset();  // every child's read ends
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  const std::vector<pid_t>& Pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
  common::Fd release_;
};

// The descriptor limit that leaves exactly `free` descriptor numbers unused
// (a limit bounds the numbers, and those in use need not be the lowest).
rlim_t LimitLeaving(size_t free) {
  int number = 0;
  for (; free > 0; ++number) {
    if (::fcntl(number, F_GETFD) < 0) --free;
  }
  return static_cast<rlim_t>(number);
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// More namespaces than the daemon may open files: each is read all the same,
// and no descriptor is left behind.
TEST_F(MountNamespaces, MoreNamespacesThanTheDescriptorLimit) {
  constexpr int kNamespaces = 300;
  ManyNamespaces many(kNamespaces);
  ASSERT_EQ(many.Pids().size(), static_cast<size_t>(kNamespaces));
  const size_t before = OpenDescriptors();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for a child's namespaces and little else: far fewer than there are namespaces.
  rlimit low = saved;
  low.rlim_cur = LimitLeaving(kNamespacesPerChild + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  common::Result<NamespaceMountInfos> namespaces = ReadNamespacesMountInfo(reports.Reporter());
  // A lower limit still: a child reads only what it leaves room for.
  low.rlim_cur = LimitLeaving(12);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  common::Result<NamespaceMountInfos> tight = ReadNamespacesMountInfo(reports.Reporter());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  for (const common::Result<NamespaceMountInfos>* read : {&namespaces, &tight}) {
    ASSERT_TRUE(*read) << (*read).error().Message();
    for (const pid_t pid : many.Pids()) {
      const uint64_t inode = InodeOf("/proc/" + std::to_string(pid) + "/ns/mnt");
      ASSERT_TRUE((*read)->contains(inode)) << pid;
      EXPECT_THAT(MountPoints((*read)->at(inode).Info), Contains("/")) << pid;
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_THAT(reports.Texts(), IsEmpty());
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
