/*
 * Checks readOsRelease, which builds an OsReleaseTable from an os-release key=value file, or from
 * a system-release line only when os-release cannot be opened. OsName and OsVersion give the ID
 * and VERSION_ID values in lower case. The file also checks the cached host table from OsRelease
 * and the trimmed KernelRelease. ClkTck runs getconf CLK_TCK through a command factory and gives
 * 100 whenever the run yields no number.
 */
#include "utils/os.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_command.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace utils {
namespace {

TEST(ReadOsRelease, KeyValueLines) {
  testing_support::TempDir dir;
  // Each line is trimmed, then split at its first '='. Lines without '=' are dropped and the key
  // and value are not trimmed again ("SPACED "). Double quotes are removed and single quotes kept.
  // Comment lines become keys, and a later duplicate wins.
  dir.Write("os-release",
            "PRETTY_NAME=\"X Y\"\n"
            "ID='x'\n"
            "EMPTY=\n"
            "no equals sign\n"
            "A=b=c\n"
            "  VERSION_ID=\"\"12\"\"  \n"
            "SPACED = v\n"
            "DUP=1\nDUP=2\n"
            "# COMMENT=kept as a key\n");
  // Both paths are passed, so the test reads only its own files.
  OsReleaseTable table = readOsRelease(dir.Sub("os-release"), dir.Sub("system-release"));
  const OsReleaseTable want = {
      {"PRETTY_NAME", "X Y"}, {"ID", "'x'"},        {"EMPTY", ""},  {"A", "b=c"},
      {"VERSION_ID", "12"},   {"SPACED ", " v"},    {"DUP", "2"},   {"# COMMENT", "kept as a key"},
  };
  EXPECT_EQ(table, want);
  EXPECT_EQ(OsName(table), "'x'");
  EXPECT_EQ(OsVersion(table), "12");
}

TEST(ReadOsRelease, NameAndVersionLowerCased) {
  testing_support::TempDir dir;
  dir.Write("os-release", "NAME=\"AlmaLinux\"\nID=\"AlmaLinux\"\nVERSION_ID=\"9.3RC\"\n");
  OsReleaseTable table = readOsRelease(dir.Sub("os-release"), dir.Sub("system-release"));
  EXPECT_EQ(OsName(table), "almalinux");
  EXPECT_EQ(OsVersion(table), "9.3rc");
  EXPECT_EQ(OsName(OsReleaseTable{}), "");
  EXPECT_EQ(OsVersion(OsReleaseTable{}), "");
}

// The name is the first word, lower-cased ("Red" gives "red"), and the version is the major
// number. CloudLinux gives 9, not 8 from the same line nor 3 from the next. With no version found,
// the name is empty too.
TEST(ReadOsRelease, SystemReleaseOnlyWhenOsReleaseCannotBeOpened) {
  const struct {
    std::string systemRelease;  // empty: no file
    std::string name, version;
  } cases[] = {
      {"CentOS Linux release 7.9.2009 (Core)\n", "centos", "7"},
      {"Red Hat Enterprise Linux Server release 7.9 (Maipo)\n", "red", "7"},
      {"  CloudLinux release 8 (a release 9 later)\nsecond release 3\n", "cloudlinux", "9"},
      {"Fedora release\n40\n", "fedora", "40"},  // blanks after "release" include line ends
      {"no version here\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    if (!c.systemRelease.empty()) dir.Write("system-release", c.systemRelease);
    OsReleaseTable table = readOsRelease(dir.Sub("os-release"), dir.Sub("system-release"));
    EXPECT_EQ(OsName(table), c.name) << c.systemRelease;
    EXPECT_EQ(OsVersion(table), c.version) << c.systemRelease;
    EXPECT_LE(table.size(), 2u);
  }

  // Once os-release opens, system-release is ignored even though os-release has no ID.
  testing_support::TempDir dir;
  dir.Write("os-release", "NAME=x\n");
  dir.Write("system-release", "CentOS Linux release 7.9.2009 (Core)\n");
  EXPECT_EQ(readOsRelease(dir.Sub("os-release"), dir.Sub("system-release")), (OsReleaseTable{{"NAME", "x"}}));
}

// The 70 KiB line ends reading. The entry before it is kept, no error is surfaced, and there is no
// fall-back to system-release, since os-release did open.
TEST(ReadOsRelease, ReadErrorEndsTheTableSilently) {
  testing_support::TempDir dir;
  dir.Write("os-release", "ID=debian\n" + std::string(70 * 1024, 'x') + "\nVERSION_ID=12\n");
  dir.Write("system-release", "CentOS Linux release 7.9.2009 (Core)\n");
  EXPECT_EQ(readOsRelease(dir.Sub("os-release"), dir.Sub("system-release")), (OsReleaseTable{{"ID", "debian"}}));
}

// Every call returns the same table object, equal to what readOsRelease gives with its default
// paths.
TEST(OsRelease, HostTableIsReadOnceFromTheFixedFiles) {
  const OsReleaseTable& table = OsRelease();
  EXPECT_EQ(&table, &OsRelease());
  EXPECT_EQ(table, readOsRelease());
}

// Surrounding whitespace is trimmed. A missing file gives a Go-style open error, and the host's
// own file is checked only where it exists.
TEST(KernelRelease, TrimmedContentOrReadError) {
  testing_support::TempDir dir;
  dir.Write("osrelease", " 5.14.0-362.el9.x86_64\n");
  common::Result<std::string> release = KernelRelease(dir.Sub("osrelease"));
  ASSERT_TRUE(release);
  EXPECT_EQ(*release, "5.14.0-362.el9.x86_64");

  common::Result<std::string> missing = KernelRelease(dir.Sub("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.Sub("absent") + ": no such file or directory");

  if (FileExists(std::string(KernelReleasePath))) {
    EXPECT_FALSE(KernelRelease().value().empty());
  }
}

// Each case scripts the fake commands. getconf must run exactly once with CLK_TCK and stdout
// collected. A missing program, text, empty output or a nonzero exit all give 100.
TEST(ClkTck, PrintedNumberOrOneHundred) {
  const struct {
    const char* name;
    std::function<void(testing_support::FakeCommands&)> script;
    uint64_t want;
  } cases[] = {
      {"getconf missing", [](testing_support::FakeCommands&) {}, 100},
      {"prints 250", [](testing_support::FakeCommands& f) { f.OnOutput(std::string(GetconfPath), "250\n"); }, 250},
      {"prints text", [](testing_support::FakeCommands& f) { f.OnOutput(std::string(GetconfPath), "undefined\n"); },
       100},
      {"prints nothing", [](testing_support::FakeCommands& f) { f.OnOutput(std::string(GetconfPath), ""); }, 100},
      {"fails", [](testing_support::FakeCommands& f) { f.OnExit(std::string(GetconfPath), 1); }, 100},
  };
  for (const auto& c : cases) {
    testing_support::FakeCommands commands;
    c.script(commands);
    EXPECT_EQ(ClkTck(commands.Factory()), c.want) << c.name;
    std::vector<common::Command> calls = commands.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "/usr/bin/getconf");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"CLK_TCK"});
    EXPECT_TRUE(calls[0].collectStdout);
  }
}

// The value printed by getconf should match what sysconf reports for the same setting.
TEST(ClkTck, RealGetconf) {
  if (!FileExists(std::string(GetconfPath))) GTEST_SKIP() << "no " << GetconfPath << " on this host";
  EXPECT_EQ(ClkTck(), static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

}  // namespace
}  // namespace utils
