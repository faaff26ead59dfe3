/*
 * Tests the watcher that reads a file change facility's event records directly, with
 * SimulatedFacility supplying control files and an event list. Start writes min_event_uid,
 * max_events and enable. Close writes enable back to 0 and ends both channels. Only created,
 * renamed and closed regular files inside the watched tree are delivered; every other event is
 * logged with its stat result. Creation fails when the facility directory is missing, and
 * fileModeText supplies the mode text those logs use.
 */
#include "watcher/filechange_watcher_tx8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patterns/matchers.h"
#include "support/receive.h"
#include "support/simulated_facility.h"
#include "utils/login_defs.h"
#include "watcher/log_lines.h"

namespace watcher {
namespace {

using testing_support::Received;
using testing_support::ReceiveWithin;
using testing_support::SimulatedFacility;

// These are the event kind codes the simulated facility records. Event 9 uses kClose + 256 and is
// still logged as Close, so bits above the low eight do not change the kind.
constexpr int kCreate = 0, kUnlink = 3, kRename = 6, kChmod = 11, kClose = 12;

class Direct {
 public:
  // facility.Dir() ends with a slash, since control paths are built by appending names to it.
  Direct() {
    host.facilityDir = facility.Dir();
    host.helperTool = facility.Sub("tarnix-backup-helper");
    matcher->AddDirectory(facility.Sub("w"));
  }
  // Records a test failure and returns null if creation fails.
  std::unique_ptr<FileChangeDirectWatcher> Make() {
    common::Result<std::unique_ptr<FileChangeDirectWatcher>> made = NewFileChangeDirectWatcher(matcher, host);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }
  std::string Path(const std::string& name) const { return facility.Sub(name); }

  SimulatedFacility facility;
  filechange::Host host;
  std::shared_ptr<patterns::GlobTreeMatcher> matcher = std::make_shared<patterns::GlobTreeMatcher>();
};

TEST(FileChangeDirectWatcher, StartSwitchesRecordingOnAndTheEndSwitchesItOff) {
  Direct direct;
  std::unique_ptr<FileChangeDirectWatcher> watcher = direct.Make();
  watcher->SetMinUID(1001);
  ASSERT_TRUE(watcher->Start());
  // Start writes the minimum uid given, an event cap of 65536 and enable=1.
  EXPECT_EQ(direct.facility.Control("min_event_uid"), "1001");
  EXPECT_EQ(direct.facility.Control("max_events"), "65536");
  EXPECT_EQ(direct.facility.Control("enable"), "1");
  ASSERT_TRUE(watcher->Close());
  std::optional<FileEvent> none;
  ASSERT_EQ(ReceiveWithin(watcher->Events(), none), Received::Closed);
  // enable reads 0 once the events channel has closed.
  EXPECT_EQ(direct.facility.Control("enable"), "0");
  std::optional<common::Error> noError;
  EXPECT_EQ(ReceiveWithin(watcher->Errors(), noError), Received::Closed);
}

TEST(FileChangeDirectWatcher, WithoutAMinimumTheLoginDefinitionsGiveIt) {
  Direct direct;
  std::unique_ptr<FileChangeDirectWatcher> watcher = direct.Make();
  ASSERT_TRUE(watcher->Start());
  // With no SetMinUID call, the minimum comes from UidMin in the login definitions.
  EXPECT_EQ(direct.facility.Control("min_event_uid"), std::to_string(utils::UidMin().uid));
  ASSERT_TRUE(watcher->Close());
}

TEST(FileChangeDirectWatcher, DeliversCreatedRenamedAndClosedWatchedRegularFilesOnly) {
  Direct direct;
  const testing_support::TempDir& dir = direct.facility.Temp();
  dir.Write("w/a.php", "");
  dir.Write("w/sub/keep", "");
  dir.Write("other/o.php", "");
  ::chmod(direct.Path("w/sub").c_str(), 0755);
  ASSERT_EQ(::symlink("a.php", direct.Path("w/l.php").c_str()), 0);
  const std::string a = direct.Path("w/a.php");
  // Events 1 to 9 all come from uid 1000. Only create, rename and close of the regular a.php
  // inside w are delivered. Unlink and chmod are ignored though a.php is regular, and close is
  // ignored for the symlink, the missing file, the directory and the regular file outside w.
  direct.facility.Add(1, kCreate, 1000, a);
  direct.facility.Add(2, kUnlink, 1000, a);
  direct.facility.Add(3, kChmod, 1000, a);
  direct.facility.Add(4, kRename, 1000, a);
  direct.facility.Add(5, kClose, 1000, direct.Path("w/l.php"));
  direct.facility.Add(6, kClose, 1000, direct.Path("w/gone.php"));
  direct.facility.Add(7, kClose, 1000, direct.Path("w/sub"));
  direct.facility.Add(8, kClose, 1000, direct.Path("other/o.php"));
  direct.facility.Add(9, kClose + 256, 1000, a);

  LogLines log(logging::Level::Trace);
  std::unique_ptr<FileChangeDirectWatcher> watcher = direct.Make();
  ASSERT_TRUE(watcher->Start());
  std::vector<std::string> delivered;
  for (int i = 0; i < 3; ++i) {
    std::optional<FileEvent> event = ReceiveWithin(watcher->Events());
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->FileInfo);
    EXPECT_FALSE(event->Header);
    delivered.push_back(event->Path);
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{a, a, a}));
  // Waits until the facility has handed over event 9, so all nine log lines exist before the
  // check.
  ASSERT_TRUE(direct.facility.WaitForFlush(9));
  ASSERT_TRUE(watcher->Close());
  std::optional<FileEvent> none;
  EXPECT_EQ(ReceiveWithin(watcher->Events(), none), Received::Closed);

  const std::string prefix = "fc api tx8: ";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             prefix + "event {1 Create 1000 " + a + "}",
                             prefix + "ignoring {2 Unlink 1000 " + a + "} (stat: fi.Mode=-rw-r--r--)",
                             prefix + "ignoring {3 Chmod 1000 " + a + "} (stat: fi.Mode=-rw-r--r--)",
                             prefix + "event {4 Rename 1000 " + a + "}",
                             prefix + "ignoring {5 Close 1000 " + direct.Path("w/l.php") + "} (stat: fi.Mode=Lrwxrwxrwx)",
                             prefix + "ignoring {6 Close 1000 " + direct.Path("w/gone.php") + "} (stat: err=lstat " +
                                 direct.Path("w/gone.php") + ": no such file or directory)",
                             prefix + "ignoring {7 Close 1000 " + direct.Path("w/sub") + "} (stat: fi.Mode=drwxr-xr-x)",
                             prefix + "ignoring {8 Close 1000 " + direct.Path("other/o.php") + "} (stat: fi.Mode=-rw-r--r--)",
                             prefix + "event {9 Close 1000 " + a + "}",
                         }));
}

TEST(FileChangeDirectWatcher, AnUnwritableEnableFailsTheStartAndClosesTheReader) {
  Direct direct;
  // Directories in place of enable and max_events make opening them fail with is a directory; the
  // max_events failure lets Start go on, the enable failure does not.
  ASSERT_EQ(::mkdir((direct.facility.Dir() + "enable").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((direct.facility.Dir() + "max_events").c_str(), 0755), 0);  // reported, start goes on
  std::unique_ptr<FileChangeDirectWatcher> watcher = direct.Make();
  common::Status started = watcher->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "open " + direct.facility.Dir() + "enable: is a directory");
  std::optional<common::Error> noError;
  EXPECT_EQ(ReceiveWithin(watcher->Errors(), noError), Received::Closed);  // the reader has ended
  ASSERT_TRUE(watcher->Close());
  std::optional<FileEvent> none;
  EXPECT_EQ(ReceiveWithin(watcher->Events(), none), Received::Closed);
}

TEST(FileChangeDirectWatcher, AMissingFacilityFailsTheCreation) {
  testing_support::TempDir dir;
  filechange::Host host;
  // The facility directory does not exist, so creation fails with ENOENT.
  host.facilityDir = dir.Sub("quillon/");
  common::Result<std::unique_ptr<FileChangeDirectWatcher>> made =
      NewFileChangeDirectWatcher(std::make_shared<patterns::GlobTreeMatcher>(), host);
  ASSERT_FALSE(made);
  EXPECT_TRUE(common::IsErrno(made.error(), ENOENT));
}

TEST(FileModeText, TypeLettersThenPermissions) {
  // Type letters come before the nine permission letters. A regular file shows a dash, a character
  // device shows both D and c, setuid shows u and sticky shows t. Two letters therefore make
  // eleven characters.
  EXPECT_EQ(fileModeText(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(fileModeText(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(fileModeText(S_IFLNK | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(fileModeText(S_IFCHR | 0620), "Dcrw--w----");
  EXPECT_EQ(fileModeText(S_IFBLK | 0660), "Drw-rw----");
  EXPECT_EQ(fileModeText(S_IFIFO | 0600), "prw-------");
  EXPECT_EQ(fileModeText(S_IFSOCK | 0777), "Srwxrwxrwx");
  EXPECT_EQ(fileModeText(S_IFREG | S_ISUID | 0755), "urwxr-xr-x");
  EXPECT_EQ(fileModeText(S_IFDIR | S_ISVTX | 0777), "dtrwxrwxrwx");
}

}  // namespace
}  // namespace watcher
