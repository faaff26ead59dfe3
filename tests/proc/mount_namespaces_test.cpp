// The namespace enumeration and the children's failure paths on a fake proc
// tree, where "namespace files" that are plain files cannot be entered.
#include "proc/mount_namespaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "proc/ns_child.h"
#include "reports.h"
#include "support/temp_dir.h"

namespace proc {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// A proc tree whose "self" is the real one.
class FakeProcfs {
 public:
  // Linking self to the real /proc/self gives the enumeration a genuine own-namespace inode. Any
  // fake process linked the same way resolves to it, counts as the daemon's own and yields no
  // entry.
  FakeProcfs() { std::filesystem::create_directory_symlink("/proc/self", dir.Sub("self")); }
  // <pid>/ns/mnt as a plain file, which setns refuses.
  uint64_t AddPlainNamespace(int pid) {
    // An empty regular file has an inode of its own, which serves as the namespace's identity
    // here; setns on it fails with Invalid argument.
    dir.Write(std::to_string(pid) + "/ns/mnt", "");
    return Inode(pid);
  }
  // <pid>/ns/mnt as a second name of the file of another.
  void LinkNamespace(int pid, int existing) {
    // The ns directory must exist first because a hard link creates no parents; the link then
    // shares existing's inode.
    std::filesystem::create_directories(dir.Sub(std::to_string(pid) + "/ns"));
    std::filesystem::create_hard_link(dir.Sub(std::to_string(existing) + "/ns/mnt"),
                                      dir.Sub(std::to_string(pid) + "/ns/mnt"));
  }
  // A process in the daemon's own namespace.
  void AddOwnProcess(int pid) { std::filesystem::create_directory_symlink("/proc/self", dir.Sub(std::to_string(pid))); }
  // Uses EXPECT because gtest's fatal assertions compile only in functions returning void; a
  // failed stat returns 0 from the zeroed struct.
  uint64_t Inode(int pid) const {
    struct stat status {};
    EXPECT_EQ(::stat(dir.Sub(std::to_string(pid) + "/ns/mnt").c_str(), &status), 0);
    return status.st_ino;
  }

  testing_support::TempDir dir;
};

// Processes 1 and 20 share self's namespace, 30 has ended and abc is not a process number, so none
// of them gives an entry or a report.
TEST(ReadNamespacesMountInfo, NoOtherNamespaceGivesNothing) {
  FakeProcfs procfs;
  procfs.AddOwnProcess(1);
  procfs.AddOwnProcess(20);
  std::filesystem::create_directories(procfs.dir.Sub("30"));        // ended: no ns files
  procfs.dir.Write("abc/ns/mnt", "");
  Reports reports;
  // The first argument is the root whose self/ns/mnt gives the own namespace, and the second is
  // the directory listed for processes.
  common::Result<NamespaceMountInfos> got = ReadNamespacesMountInfo(procfs.dir.Path(), procfs.dir.Path(),
                                                                    reports.Reporter());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  EXPECT_THAT(reports.Texts(), IsEmpty());
}

TEST(ReadNamespacesMountInfo, OneEntryPerNamespaceEvenWhenItCannotBeEntered) {
  FakeProcfs procfs;
  procfs.AddOwnProcess(1);
  const uint64_t first = procfs.AddPlainNamespace(400);
  procfs.LinkNamespace(401, 400);  // a second process in the same namespace
  const uint64_t second = procfs.AddPlainNamespace(402);
  Reports reports;
  common::Result<NamespaceMountInfos> got = ReadNamespacesMountInfo(procfs.dir.Path(), procfs.dir.Path(),
                                                                    reports.Reporter());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  for (const uint64_t inode : {first, second}) {
    ASSERT_TRUE(got->contains(inode));
    const NamespaceMountInfo& ns = got->at(inode);
    // Info stays empty because setns failed, yet the entry is still kept.
    EXPECT_TRUE(ns.Info.empty());
    // The namespace is opened again through the file of its process.
    common::Result<common::Fd> opened = OpenNamespace(inode, ns);
    ASSERT_TRUE(opened) << opened.error().Message();
    struct stat status {};
    ASSERT_EQ(::fstat(opened->Get(), &status), 0);
    EXPECT_EQ(status.st_ino, inode);
  }
  // Two reports for three processes show that each namespace is tried once, not each process.
  EXPECT_THAT(reports.Texts(), ElementsAre("read_ns_mountinfo: setns failed with: Invalid argument",
                                           "read_ns_mountinfo: setns failed with: Invalid argument"));
}

TEST(ReadNamespacesMountInfo, ANamespaceIsOpenedAgainThroughAnyOfItsProcesses) {
  FakeProcfs procfs;
  const uint64_t inode = procfs.AddPlainNamespace(500);
  for (int pid = 501; pid < 510; ++pid) procfs.LinkNamespace(pid, 500);
  Reports reports;
  common::Result<NamespaceMountInfos> got = ReadNamespacesMountInfo(procfs.dir.Path(), procfs.dir.Path(),
                                                                    reports.Reporter());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->contains(inode));
  const NamespaceMountInfo& ns = got->at(inode);
  EXPECT_EQ(ns.Files.size(), kNamespaceFilesKept);  // however many processes it holds

  // Its first process ended, the second one's number went to a process of
  // another namespace: the third still leads to it.
  std::filesystem::remove_all(procfs.dir.Sub("500"));
  // Removing the link first makes the new 501 a separate file with another inode, as a reused
  // process number would, instead of writing into the shared file.
  std::filesystem::remove(procfs.dir.Sub("501/ns/mnt"));
  procfs.AddPlainNamespace(501);
  // 500 is gone and 501 holds another inode, so both are passed over and a later kept file opens
  // the namespace.
  common::Result<common::Fd> opened = OpenNamespace(inode, ns);
  ASSERT_TRUE(opened) << opened.error().Message();
  struct stat status {};
  ASSERT_EQ(::fstat(opened->Get(), &status), 0);
  EXPECT_EQ(status.st_ino, inode);

  // Once none does, it is gone.
  for (int pid = 502; pid < 510; ++pid) std::filesystem::remove_all(procfs.dir.Sub(std::to_string(pid)));
  // 501 still exists under another inode, yet the error reads as no such file, so a mismatched
  // inode counts the same as an absent file.
  common::Result<common::Fd> gone = OpenNamespace(inode, ns);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "open mount namespace " + std::to_string(inode) + ": no such file or directory");
}

TEST(ReadNamespacesMountInfo, FailsWithoutOwnNamespaceOrProcessList) {
  testing_support::TempDir empty;
  Reports reports;
  common::Result<NamespaceMountInfos> noSelf = ReadNamespacesMountInfo(empty.Path(), "/proc", reports.Reporter());
  ASSERT_FALSE(noSelf);
  EXPECT_EQ(noSelf.error().Message(), "open " + empty.Sub("self/ns/mnt") + ": no such file or directory");

  common::Result<NamespaceMountInfos> noList =
      ReadNamespacesMountInfo("/proc", empty.Sub("missing"), reports.Reporter());
  ASSERT_FALSE(noList);
  EXPECT_TRUE(common::IsErrno(noList.error(), ENOENT));
  EXPECT_EQ(noList.error().Message(), "open " + empty.Sub("missing") + ": no such file or directory");
}

TEST(ReadNamespacesMountInfoRecords, NoDescriptorsStartNothing) {
  Reports reports;
  common::Result<std::vector<std::string>> records = readNamespacesMountInfo({}, reports.Reporter());
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
}

TEST(ReadNamespacesMountInfoRecords, OneRecordPerDescriptor) {
  testing_support::TempDir dir;
  dir.Write("plain", "");
  common::Fd plain(::open(dir.Sub("plain").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(plain);
  Reports reports;
  common::Result<std::vector<std::string>> records =
      readNamespacesMountInfo({plain.Get(), -1, plain.Get()}, reports.Reporter());
  ASSERT_TRUE(records) << records.error().Message();
  // A failed setns leaves its record empty rather than failing the whole call.
  EXPECT_THAT(*records, ElementsAre("", "", ""));
  // Reports follow descriptor order: Invalid argument for the plain file, Bad file descriptor for
  // -1.
  EXPECT_THAT(reports.Texts(), ElementsAre("read_ns_mountinfo: setns failed with: Invalid argument",
                                           "read_ns_mountinfo: setns failed with: Bad file descriptor",
                                           "read_ns_mountinfo: setns failed with: Invalid argument"));
}

TEST(NamespaceFanotifyMark, NamespaceThatCannotBeEnteredFails) {
  testing_support::TempDir dir;
  dir.Write("plain", "");
  common::Fd plain(::open(dir.Sub("plain").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(plain);
  Reports reports;
  common::Status status = NamespaceFanotifyMark(-1, plain.Get(), {"/"}, reports.Reporter());
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), StartsWith("setns failed with: "));
  // Exit status 2 reads as the system's text for error number 2.
  EXPECT_EQ(status.error().Message(), "setns failed with: Invalid argument: no such file or directory");
  // The child's exit status is kept as the error's errno value, so callers test it against
  // kChildSetnsFailed.
  EXPECT_TRUE(common::IsErrno(status.error(), kChildSetnsFailed));
  EXPECT_THAT(reports.Texts(), ElementsAre("setns failed with: Invalid argument"));
}

// The child routines run in this process, so what they close and write can be checked through
// ordinary pipes.
TEST(ChildRoutines, CloseTheirDescriptorsOnEveryPath) {
  common::Result<common::Pipe> output = common::MakePipe();
  common::Result<common::Pipe> messages = common::MakePipe();
  ASSERT_TRUE(output && messages);
  const int32_t none[] = {-1};
  // Release hands each write end to the routine, which closes it, so nothing is closed twice. The
  // routine still returns 0 even though setns failed and reports the failure only as a message.
  EXPECT_EQ(read_ns_mountinfo(output->write.Release(), messages->write.Release(), none, 1), 0);
  char byte;
  // read returns 0 only once no write end is open; had the routine kept one, this read would
  // block.
  EXPECT_EQ(::read(output->read.Get(), &byte, 1), 0);  // end of file: every write end is closed
  std::string text(256, '\0');
  const ssize_t n = ::read(messages->read.Get(), text.data(), text.size());
  ASSERT_GT(n, 0);
  text.resize(static_cast<size_t>(n));
  EXPECT_EQ(text, "read_ns_mountinfo: setns failed with: Bad file descriptor\n");
  EXPECT_EQ(::read(messages->read.Get(), &byte, 1), 0);

  common::Result<common::Pipe> markMessages = common::MakePipe();
  ASSERT_TRUE(markMessages);
  // Unlike read_ns_mountinfo, this routine also reports the failed setns through its return value.
  EXPECT_EQ(fanotify_mark_ns(markMessages->write.Release(), -1, -1, nullptr, 0), kChildSetnsFailed);
  std::string markText(256, '\0');
  const ssize_t m = ::read(markMessages->read.Get(), markText.data(), markText.size());
  ASSERT_GT(m, 0);
  markText.resize(static_cast<size_t>(m));
  EXPECT_EQ(markText, "setns failed with: Bad file descriptor\n");
  EXPECT_EQ(::read(markMessages->read.Get(), &byte, 1), 0);
}

}  // namespace
}  // namespace proc
