/*
 * Runs the same checks against both inspectors, the one NewInspector makes and the one
 * NewPlainInspector makes, through a parameterised suite. The checks cover opening and stat-ing
 * named files, reading at most kHeader bytes of each, reading and closing descriptors opened
 * elsewhere, and taking the lstat status of paths. Leaks are caught by counting entries of
 * /proc/self/fd before and after each call. The NewInspector tests check which way it picks: the
 * variable kPlainVariable forces the plain calls, and a child whose seccomp filter refuses
 * io_uring_setup must fall back to them and still read a file.
 */
#include "inspection/inspection.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "support/temp_dir.h"

namespace inspection {
namespace {

// Header bytes kept per file: the 206-byte long.php yields its first 50, and a shorter file yields
// all of its bytes.
constexpr size_t kHeader = 50;

// The count includes the directory stream's own descriptor and the dot entries, so only the
// difference between two calls means anything.
size_t openDescriptors() {
  size_t count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  while (::readdir(fds) != nullptr) ++count;
  ::closedir(fds);
  return count;
}

// A named factory, so that each parameterised test runs once per kind of inspector.
struct Way {
  const char* name;
  std::function<std::unique_ptr<Inspector>()> make;
};

// Lets gtest print a parameter by its name rather than by its bytes.
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class InspectorTest : public testing::TestWithParam<Way> {};

// Every kind of name a customer can leave where a written file was.
TEST_P(InspectorTest, InspectsEachKindOfFileAsTheOpenedFileIs) {
  testing_support::TempDir dir;
  const std::string long_content(200, 'x');
  dir.Write("long.php", "<?php " + long_content);
  dir.Write("short.php", "<?php");
  dir.Write("empty.php", "");
  ASSERT_EQ(::symlink(dir.Sub("long.php").c_str(), dir.Sub("link.php").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo.php").c_str(), 0644), 0);  // no writer: an open that blocked would hang here
  ASSERT_EQ(::mkdir(dir.Sub("dir.php").c_str(), 0755), 0);
  // A bound Unix socket leaves a socket node at socket.php, and opening that node is expected to
  // fail with ENXIO.
  common::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.Sub("socket.php");
  // Copies at most one byte less than sun_path holds, so the zeroed last byte ends the path.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Outcome per name: the link fails with ELOOP, so a final symlink is not followed. The fifo and
  // the directory open and report their types with an empty header, and a missing name gives
  // ENOENT.
  const struct {
    std::string name;
    int openError;
    mode_t type;  // of the status, when opened
    std::string header;
  } cases[] = {
      {"long.php", 0, S_IFREG, ("<?php " + long_content).substr(0, kHeader)},
      {"short.php", 0, S_IFREG, "<?php"},
      {"empty.php", 0, S_IFREG, ""},
      {"link.php", ELOOP, 0, ""},
      {"fifo.php", 0, S_IFIFO, ""},
      {"dir.php", 0, S_IFDIR, ""},
      {"socket.php", ENXIO, 0, ""},
      {"missing.php", ENOENT, 0, ""},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(dir.Sub(c.name));
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(path.c_str());
  // One result per name, in the same order: results[i] is checked against names[i].
  std::vector<Inspected> results(names.size());

  const size_t before = openDescriptors();
  GetParam().make()->Inspect(names, results);
  EXPECT_EQ(openDescriptors(), before) << "every opened file is closed";

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Inspected& got = results[i];
    EXPECT_EQ(got.OpenError, c.openError) << c.name;
    // After a failed open, the status and header are not checked.
    if (c.openError != 0) continue;
    EXPECT_EQ(got.StatusError, 0) << c.name;
    EXPECT_EQ(got.Status.st_mode & S_IFMT, c.type) << c.name;
    struct stat expected {};
    // The status must describe the name itself, so it is compared with lstat, which does not
    // follow links. The change time's nanoseconds help show that it is the inode's current status.
    ASSERT_EQ(::lstat(paths[i].c_str(), &expected), 0) << c.name;
    EXPECT_EQ(got.Status.st_ino, expected.st_ino) << c.name;
    EXPECT_EQ(got.Status.st_dev, expected.st_dev) << c.name;
    EXPECT_EQ(got.Status.st_size, expected.st_size) << c.name;
    EXPECT_EQ(got.Status.st_ctim.tv_nsec, expected.st_ctim.tv_nsec) << c.name;
    EXPECT_EQ(got.HeaderView(), c.header) << c.name;
  }
}

// More files than one submission takes: each result is its own file's,
// status and header alike, and nothing stays open.
TEST_P(InspectorTest, EachFileOfALargeBatchGetsItsOwnStatusAndHeader) {
  testing_support::TempDir dir;
  constexpr size_t kFiles = 150;
  std::vector<std::string> paths;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    // File i holds 9 + i bytes, so from i = 42 on the header is cut at kHeader. For example, file
    // 100 has size 109 and a 50-byte header.
    dir.Write(name, "<?php // " + std::string(i, 'a'));
    paths.push_back(dir.Sub(name));
  }
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(path.c_str());
  std::vector<Inspected> results(kFiles);
  auto inspector = GetParam().make();
  const size_t before = openDescriptors();
  // Two rounds on one inspector check that reusing it still gives right results and leaks no
  // descriptor.
  for (int round = 0; round < 2; ++round) inspector->Inspect(names, results);  // the ring is used again
  EXPECT_EQ(openDescriptors(), before);
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string content = "<?php // " + std::string(i, 'a');
    ASSERT_EQ(results[i].OpenError, 0) << i;
    EXPECT_EQ(results[i].Status.st_size, static_cast<off_t>(content.size())) << i;
    EXPECT_EQ(results[i].HeaderView(), content.substr(0, kHeader)) << i;
  }
}

// Descriptors opened elsewhere, as fanotify's events bring them, more than
// one submission takes: each regular file asked for gets its own header,
// the rest none, and every descriptor is closed.
TEST_P(InspectorTest, ReadsTheFilesAskedForAndClosesEveryDescriptor) {
  testing_support::TempDir dir;
  constexpr size_t kFiles = 100;
  std::vector<Inspector::OpenFile> files;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    dir.Write(name, "<?php // " + std::to_string(i));
    const int fd = ::open(dir.Sub(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Every third file (i = 0, 3, 6 and so on) is not asked for. It must come back with an empty
    // header, yet still be closed.
    files.push_back({fd, i % 3 != 0});
  }
  ASSERT_EQ(::mkdir(dir.Sub("dir").c_str(), 0755), 0);
  // A directory descriptor that is not asked for ends the list, and it too must be closed.
  files.push_back({::open(dir.Sub("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), false});
  ASSERT_GE(files.back().fd, 0);
  const size_t opened = openDescriptors();
  std::vector<Inspected> results(files.size());
  GetParam().make()->ReadAndClose(files, results);
  // ReadAndClose takes every descriptor it is given: all 101 must be gone afterwards, whether read
  // or not.
  EXPECT_EQ(openDescriptors(), opened - files.size());
  for (size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(results[i].HeaderView(), files[i].read ? "<?php // " + std::to_string(i) : "") << i;
  }
  EXPECT_EQ(results.back().HeaderView(), "");
}

// The status of each name itself, as lstat gives it, for more paths than
// one submission takes: a link is the link, and a missing name its error.
TEST_P(InspectorTest, TakesTheStatusOfEachPathItself) {
  testing_support::TempDir dir;
  dir.Write("file.php", "<?php");
  ASSERT_EQ(::symlink(dir.Sub("file.php").c_str(), dir.Sub("link.php").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo.php").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.Sub("dir.php").c_str(), 0755), 0);
  const struct {
    std::string name;
    int error;
    mode_t type;
  } kinds[] = {
      {"file.php", 0, S_IFREG},
      {"link.php", 0, S_IFLNK},
      {"fifo.php", 0, S_IFIFO},
      {"dir.php", 0, S_IFDIR},
      {"missing.php", ENOENT, 0},
      {"file.php/below", ENOTDIR, 0},
  };
  constexpr size_t kPaths = 300;
  std::vector<std::string> paths;
  // The 300 paths cycle through the six kinds, 50 of each, so the batch spans more than one
  // submission and repeats names.
  for (size_t i = 0; i < kPaths; ++i) paths.push_back(dir.Sub(kinds[i % std::size(kinds)].name));
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(path.c_str());
  std::vector<PathStatus> results(kPaths);
  auto inspector = GetParam().make();
  for (int round = 0; round < 2; ++round) inspector->StatusOfPaths(names, results);
  for (size_t i = 0; i < kPaths; ++i) {
    const auto& kind = kinds[i % std::size(kinds)];
    EXPECT_EQ(results[i].Error, kind.error) << i << " " << kind.name;
    if (kind.error != 0) continue;
    EXPECT_EQ(results[i].Status.st_mode & S_IFMT, kind.type) << kind.name;
    struct stat expected {};
    ASSERT_EQ(::lstat(paths[i].c_str(), &expected), 0);
    EXPECT_EQ(results[i].Status.st_ino, expected.st_ino) << kind.name;
    EXPECT_EQ(results[i].Status.st_uid, expected.st_uid) << kind.name;
  }
}

// A tenant's file looks untouched after it was inspected.
TEST_P(InspectorTest, LeavesTheAccessTimeAlone) {
  testing_support::TempDir dir;
  dir.Write("old.php", "<?php echo 1;");
  // Sets only the access time; UTIME_OMIT keeps the modification time as it is.
  const timespec times[2] = {{946684800, 0}, {UTIME_OMIT, UTIME_OMIT}};  // read in 2000
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Sub("old.php").c_str(), times, 0), 0);
  const std::string path = dir.Sub("old.php");
  const char* names[] = {path.c_str()};
  Inspected result;
  GetParam().make()->Inspect(names, {&result, 1});
  ASSERT_EQ(result.HeaderView(), "<?php echo 1;");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Compares seconds only, against the value set above; an inspection that touched the access time
  // would move it.
  EXPECT_EQ(after.st_atim.tv_sec, 946684800);
}

// Names each instance by Way::name, so test names end in Ring or Plain.
INSTANTIATE_TEST_SUITE_P(BothWays, InspectorTest,
                         testing::Values(Way{"Ring", [] { return NewInspector(kHeader); }},
                                         Way{"Plain", [] { return NewPlainInspector(kHeader); }}),
                         [](const testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

TEST(NewInspector, UsesTheRingWhereTheKernelOffersIt) {
  // This machine's kernel has io_uring; a host without it is the next tests' case.
  EXPECT_EQ(NewInspector(kHeader)->Way(), "io_uring");
}

TEST(NewInspector, TheEnvironmentForcesThePlainWay) {
  const struct {
    const char* value;
    std::string way;
  } cases[] = {
      {"1", "plain system calls (IO_URING_DISABLED is set)"},
      {"yes", "plain system calls (IO_URING_DISABLED is set)"},
      {"0", "io_uring"},
      {"", "io_uring"},
  };
  for (const auto& c : cases) {
    // Overwrites the value on each pass. Here 1 and yes force the plain way, while 0 and an empty
    // value leave the ring.
    ASSERT_EQ(::setenv(kPlainVariable, c.value, 1), 0);
    EXPECT_EQ(NewInspector(kHeader)->Way(), c.way) << c.value;
  }
  // Removes the variable so that later tests in this process choose their way unaffected.
  ASSERT_EQ(::unsetenv(kPlainVariable), 0);
}

// As in a container or under a service manager whose filter refuses
// io_uring's system calls: the plain way is taken, says why, and works.
TEST(NewInspector, FallsBackWhenAFilterRefusesTheRing) {
  testing_support::TempDir dir;
  dir.Write("a.php", "<?php a");
  const std::string path = dir.Sub("a.php");
  // The filter is installed in a forked child only, since a seccomp filter cannot be removed from
  // the process that installed it. Results come back as exit codes, and _exit keeps the child from
  // running the parent's cleanup.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Loads the system call number. For io_uring_setup it falls through to return EPERM; for any
    // other call it skips one instruction to allow it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // No-new-privileges must be set before an unprivileged process may install a filter; either
    // call failing exits with 10.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
      ::_exit(10);
    }
    auto inspector = NewInspector(kHeader);
    // The way's text names the refused call and its error.
    if (inspector->Way() != "plain system calls (io_uring_setup: operation not permitted)") ::_exit(11);
    const char* names[] = {path.c_str()};
    Inspected result;
    inspector->Inspect(names, {&result, 1});
    ::_exit(result.HeaderView() == "<?php a" ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no filter, 11: wrong way, 12: not inspected";
}

}  // namespace
}  // namespace inspection
