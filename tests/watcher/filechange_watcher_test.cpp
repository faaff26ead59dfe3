/*
 * Drives a file change watcher through a scripted helper tool and a FakeCommands service tool,
 * then checks what reaches its Events and Errors channels. In each test the settings callback
 * points fetches at the helper. The helper answers each call by its number with a stamp line and
 * path lines, and records the stamp it was passed. Start issues one service command to start the
 * collector before any fetch. Fetched paths pass through filterRegular and arrive as FileEvents,
 * while failed fetches go to Errors until twelve in a row write the broken marker and end the
 * process. The last tests cover prepareCombinedWatcher, which pairs this watcher with an inotify
 * half that ignores the facility's includes.
 */
#include "watcher/filechange_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "patterns/matchers.h"
#include "support/fake_command.h"
#include "support/receive.h"
#include "support/scripted_helper.h"
#include "support/temp_dir.h"
#include "watcher/log_lines.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeCommands;
using testing_support::Received;
using testing_support::ReceiveWithin;
using testing_support::ScriptedHelper;
using testing_support::TempDir;

// A watcher on the scripted helper tool, fetching every few milliseconds from
// the stamp 100 on, with a collector service that starts.
class CommandDriven {
 public:
  // Writes an executable file named systemctl and has FakeCommands answer it with empty output, so
  // the collector start issued by Start succeeds; the failed-start test makes the same file exit 5
  // instead.
  CommandDriven() {
    files.Write("systemctl", "", 0755);
    commands.OnOutput(files.Sub("systemctl"), "");
    auto matcher = std::make_shared<patterns::GlobTreeMatcher>();
    matcher->AddDirectory(files.Sub("watched"));
    // The callback runs while NewFileChangeWatcher builds the watcher. The first fetch passes
    // stamp 100 and later fetches follow 5 ms apart. The broken marker lies in the temporary
    // directory, so the death test can look for it there.
    watcher = NewFileChangeWatcher(matcher, {[this](FileChangeWatcher::Settings& settings) {
                                     settings.timestamp = 100;
                                     settings.fetchInterval = 5ms;
                                     settings.cp = HelperToolProducer(helper.Path());
                                     settings.brokenMarker = files.Sub("filechange-api-broken");
                                     settings.host.services = service::Tools{files.Sub("systemctl"), commands.Factory()};
                                   }});
  }
  // Only paths under watched/ satisfy the matcher; any other path is logged as not matching.
  std::string Watched(const std::string& name) const { return files.Sub("watched/" + name); }

  TempDir files;
  ScriptedHelper helper{FAKE_HELPER_TOOL};
  FakeCommands commands;
  // Declared last, the watcher is destroyed first, before the helper, the commands and the
  // directory it was set up with.
  std::unique_ptr<FileChangeWatcher> watcher;
};

// Every line gets a trailing newline, the last one included; an empty list gives an empty string.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(FileChangeWatcher, StampsDuplicatesAndFilter) {
  CommandDriven fc;
  fc.files.Write("watched/a.php", "<?php");
  fc.files.Write("watched/dir/keep", "");
  ASSERT_EQ(::symlink(fc.Watched("a.php").c_str(), fc.Watched("link.php").c_str()), 0);
  fc.files.Write("outside/z.php", "");
  const std::string a = fc.Watched("a.php");
  // Fetch 1 yields a only once. The 7: line shows that any text before the first colon is dropped,
  // and the colonless line is skipped. The missing file, the directory, the symlink and the
  // out-of-tree path are all filtered out.
  fc.helper.Answer(1, Lines({"x,200", "x:" + a, "7:" + a, "no colon", "x:" + fc.Watched("missing.php"),
                             "x:" + fc.Watched("dir"), "x:" + fc.Watched("link.php"), "x:" + fc.files.Sub("outside/z.php")}));
  fc.files.Write("watched/b.php", "");
  const std::string b = fc.Watched("b.php");
  fc.helper.Answer(2, Lines({"x,300", "x:" + a, "x:" + b}));  // a unchanged since the fetch before: suppressed
  fc.helper.Answer(3, Lines({"x,400"}));            // something new, but no path
  fc.helper.Answer(4, Lines({"x,500", "x:" + a}));  // unchanged, but the fetch before was empty
  fc.helper.Answer(0, Lines({"x,0"}));              // nothing new from then on
  ASSERT_TRUE(fc.watcher->Start());

  std::optional<FileEvent> first = ReceiveWithin(fc.watcher->Events());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Path, a);
  ASSERT_TRUE(first->FileInfo);
  // The event's FileInfo matches an lstat of a, compared here by change time in nanoseconds.
  struct stat status {};
  ASSERT_EQ(::lstat(a.c_str(), &status), 0);
  EXPECT_EQ(first->FileInfo->CtimNano, MakeFileInfo(status).CtimNano);
  EXPECT_FALSE(first->Header);

  // A fetch's events come in path order: a repeated a of the second fetch
  // would come before its b.
  std::vector<std::string> later;
  // Two more events are expected: b from fetch 2 and a from fetch 4.
  for (int i = 0; i < 2; ++i) {
    std::optional<FileEvent> event = ReceiveWithin(fc.watcher->Events());
    ASSERT_TRUE(event);
    later.push_back(event->Path);
  }
  EXPECT_EQ(later, (std::vector<std::string>{b, a}));
  // Each call is passed the stamp the previous fetch returned: 100 from the settings, then 200,
  // 300 and 400. Fetching goes on every 5 ms, so the list may be longer by now and is cut to its
  // first four.
  std::vector<std::string> calls = fc.helper.Calls();
  ASSERT_GE(calls.size(), 4u);
  calls.resize(4);
  EXPECT_EQ(calls, (std::vector<std::string>{"100", "200", "300", "400"}));

  // After Close both channels report Closed. The only service command ever run is the collector
  // start; Close runs none.
  ASSERT_TRUE(fc.watcher->Close());
  std::optional<FileEvent> none;
  EXPECT_EQ(ReceiveWithin(fc.watcher->Events(), none), Received::Closed);
  std::optional<common::Error> noError;
  EXPECT_EQ(ReceiveWithin(fc.watcher->Errors(), noError), Received::Closed);
  const std::vector<common::Command> serviceCalls = fc.commands.Calls();
  ASSERT_EQ(serviceCalls.size(), 1u);
  EXPECT_EQ(serviceCalls[0].args, (std::vector<std::string>{"start", "tarnix-file-change-collector"}));
}

TEST(FileChangeWatcher, FailedFetchesAreReportedAndASuccessResetsTheCount) {
  CommandDriven fc;
  // Eleven failures, a success (the stamp passed comes back: nothing new),
  // eleven failures again: never twelve in a row.
  for (int call = 1; call <= 23; ++call) {
    if (call == 12) {
      fc.helper.Answer(call, Lines({"x,1011"}));
    } else {
      // Each failing call prints its own stamp, 1000 plus the call number, and exits 1 with the
      // stderr text that ends the error message.
      fc.helper.Answer(call, Lines({"x," + std::to_string(1000 + call)}), "collector gone", 1);
    }
  }
  fc.helper.Answer(0, Lines({"x,0"}));
  ASSERT_TRUE(fc.watcher->Start());
  // Twenty-two errors arrive, one per failed fetch, and each wraps an ExitError from the helper's
  // exit status.
  for (int failure = 1; failure <= 22; ++failure) {
    std::optional<common::Error> error = ReceiveWithin(fc.watcher->Errors());
    ASSERT_TRUE(error) << failure;
    EXPECT_EQ(error->Message(), "failed to read filechange events: wait err exit status 1, stderr collector gone");
    EXPECT_NE(common::As<common::ExitError>(*error), nullptr);
  }
  ASSERT_TRUE(fc.watcher->Close());
  // The success at call 12 cut the run at eleven failures, so the broken marker was never written.
  EXPECT_FALSE(FileChangeAPIBroken(fc.files.Sub("filechange-api-broken")));
}

// A helper that exits with a failure has fetched nothing, whatever it
// printed: no output at all, a stamp of 0, or the stamp it was given.
TEST(FileChangeWatcher, AFailedExitFailsTheFetchWhateverTheOutput) {
  // Each output gets a fresh watcher, so every first call starts from stamp 100; x,100 is
  // therefore the stamp passed.
  for (const std::string output : {"", "x,0\n", "x,100\n"}) {
    CommandDriven fc;
    fc.helper.Answer(1, output, "", 1);
    fc.helper.Answer(0, Lines({"x,0"}));
    ASSERT_TRUE(fc.watcher->Start());
    std::optional<common::Error> error = ReceiveWithin(fc.watcher->Errors());
    ASSERT_TRUE(error) << "output: " << output;
    // stderr is empty, so the message ends in the bare stderr label.
    EXPECT_EQ(error->Message(), "failed to read filechange events: wait err exit status 1, stderr ");
    EXPECT_NE(common::As<common::ExitError>(*error), nullptr);
    ASSERT_TRUE(fc.watcher->Close());
  }
}

TEST(FileChangeWatcherDeathTest, TwelveFailuresInARowMarkTheFacilityBrokenAndEndTheProcess) {
  // Forked without re-running the test, so that the child uses this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  CommandDriven fc;
  // 12345 is a single field with no comma, an unknown first-line format, so every fetch fails.
  fc.helper.Answer(0, "12345\n");
  const std::string marker = fc.files.Sub("filechange-api-broken");
  // The child exits 2 if Start fails, and 3 once no error comes within ReceiveWithin's wait or the
  // channel closes. Only the watcher's own exit with code 1 and the marker message passes.
  EXPECT_EXIT(
      {
        if (!fc.watcher->Start()) std::_Exit(2);
        while (ReceiveWithin(fc.watcher->Errors())) {
        }
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "created " + marker + " file marking filechange api broken");
  // The child wrote the marker into the temporary directory shared with the parent, so the parent
  // sees it on disk.
  EXPECT_TRUE(FileChangeAPIBroken(marker));
}

// A helper tool that neither ends nor closes its output would hold a fetch up
// for good: Close kills it instead of waiting, and the fetch cut short is
// neither reported nor delivered.
TEST(FileChangeWatcher, CloseEndsAFetchWhoseHelperToolHangs) {
  CommandDriven fc;
  fc.files.Write("watched/a.php", "");
  fc.helper.Answer(0, Lines({"x,200", "x:" + fc.Watched("a.php")}));
  // Far longer than the waits below: a Close that waited for the tool fails them.
  fc.helper.Dir().Write("default.hang", "120");
  ASSERT_TRUE(fc.watcher->Start());
  // The tool records its call before it answers and hangs.
  for (int poll = 0; poll < 1000 && fc.helper.Calls().empty(); ++poll) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fc.helper.Calls().size(), 1u);

  // Close runs on its own thread, so the checks below can wait on the channels with a 30 s limit
  // instead of blocking on it.
  std::future<common::Status> closed = std::async(std::launch::async, [&] { return fc.watcher->Close(); });
  std::optional<common::Error> error;
  // If an error arrives instead of Closed, its message is printed with the failure.
  EXPECT_EQ(ReceiveWithin(fc.watcher->Errors(), error, 30s), Received::Closed) << (error ? error->Message() : "");
  std::optional<FileEvent> event;
  EXPECT_EQ(ReceiveWithin(fc.watcher->Events(), event, 30s), Received::Closed);
  // Close must have returned within 30 s, and with success.
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST(FileChangeWatcher, ParseFailuresNameTheFirstLine) {
  // In every case the helper exits 0 with stderr oops, so wait err reads <nil>. One field or three
  // fields are unknown formats, quoted whole; a non-numeric stamp fails its number parse.
  const struct {
    std::string output;
    std::string error;
  } cases[] = {
      {"12345\n", "parse err got first line in unknown format: \"12345\", wait err <nil>, stderr oops"},
      {"a,200,3\n", "parse err got first line in unknown format: \"a,200,3\", wait err <nil>, stderr oops"},
      {"a,b\n", "parse err parsing \"b\": invalid syntax, wait err <nil>, stderr oops"},
  };
  for (const auto& c : cases) {
    CommandDriven fc;
    fc.helper.Answer(0, c.output, "oops");
    ASSERT_TRUE(fc.watcher->Start());
    std::optional<common::Error> error = ReceiveWithin(fc.watcher->Errors());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message(), "failed to read filechange events: " + c.error);
    ASSERT_TRUE(fc.watcher->Close());
  }
}

TEST(FileChangeWatcher, ParseTakesTheStampThenThePathsAfterTheFirstColon) {
  CommandDriven fc;
  // Feeds output to parse through a pipe. Resetting the write end lets the read reach end of file,
  // and the channel's room for 100 paths means parse never waits for a reader. Closing the channel
  // afterwards ends the Recv loop.
  const auto parse = [&](const std::string& output, std::vector<std::string>& paths) {
    common::Result<common::Pipe> pipe = common::MakePipe();
    EXPECT_TRUE(pipe);
    EXPECT_EQ(::write(pipe->write.Get(), output.data(), output.size()), static_cast<ssize_t>(output.size()));
    pipe->write.Reset();
    common::Chan<std::string> channel(100);
    // parse returns whether the stamp is fresh, and a fresh stamp becomes the one later calls
    // compare against.
    common::Result<bool> fresh = fc.watcher->parse(std::move(pipe->read), channel);
    channel.Close();
    while (std::optional<std::string> path = channel.Recv()) paths.push_back(*path);
    EXPECT_TRUE(fresh) << fresh.error().Message();
    return fresh.value_or(false);
  };
  std::vector<std::string> paths;
  EXPECT_FALSE(parse("", paths));            // no line: stamp 0
  EXPECT_FALSE(parse("x,0\nx:/a\n", paths));  // stamp 0
  EXPECT_FALSE(parse("x,100\nx:/a\n", paths));  // the stamp passed
  // No path is sent when the stamp is not fresh, even when path lines are present.
  EXPECT_TRUE(paths.empty());
  // Log lines are captured from here on at Trace level, so only the fourth parse's line is
  // checked.
  LogLines log(logging::Level::Trace);
  // Stamp 5 is fresh although it is below 100: freshness means differing from the stored stamp,
  // not being larger. Each path is all the text after the first colon, later colons and an empty
  // path kept. The colonless line is logged and skipped.
  EXPECT_TRUE(parse("x,5\nx:/home/u/a:b\nnocolon\nx:\n", paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/a:b", ""}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"filechange: \"nocolon\" has unknown format"});
  EXPECT_FALSE(parse("x,5\n", paths));  // the new stamp was taken
}

TEST(FileChangeWatcher, FilterLogsWhyAPathIsSkipped) {
  TempDir dir;
  dir.Write("w/a.php", "");
  dir.Write("w/sub/b", "");
  ASSERT_EQ(::symlink("a.php", dir.Sub("w/l.php").c_str()), 0);
  patterns::GlobTreeMatcher matcher;
  matcher.AddDirectory(dir.Sub("w"));
  struct stat status {};
  ASSERT_EQ(::lstat(dir.Sub("w/a.php").c_str(), &status), 0);
  // previous holds a.php's current lstat info, which makes a.php a duplicate.
  const FileInfoMap previous{{dir.Sub("w/a.php"), MakeFileInfo(status)}};

  LogLines log(logging::Level::Trace);
  FileInfoMap current;
  // x.php is never written, yet it is reported as not matching rather than as an lstat failure, so
  // the match is tested first. l.php is a symlink, and lstat sees the link itself, not a.php.
  for (const char* name : {"w/a.php", "w/gone", "w/sub", "w/l.php", "x.php"}) filterRegular(dir.Sub(name), matcher, previous, current);
  EXPECT_TRUE(current.empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "filechange: event " + dir.Sub("w/a.php") + " ignored: duplicate",
                             "filechange: event " + dir.Sub("w/gone") + " ignored: FileInfo: <nil>, error: lstat " +
                                 dir.Sub("w/gone") + ": no such file or directory",
                             "filechange: event " + dir.Sub("w/sub") + " ignored: not a regular file",
                             "filechange: event " + dir.Sub("w/l.php") + " ignored: not a regular file",
                             "filechange: event " + dir.Sub("x.php") + " does not match",
                         }));
  // With an empty previous map the same a.php is kept.
  filterRegular(dir.Sub("w/a.php"), matcher, {}, current);
  EXPECT_EQ(current.size(), 1u);
}

TEST(FileChangeWatcher, StartFailsWithTheCollectorAndCloseWithoutStartClosesTheChannels) {
  CommandDriven fc;
  // The service tool now exits 5, so starting the collector fails and Start returns that exit
  // error.
  fc.commands.OnExit(fc.files.Sub("systemctl"), 5);
  common::Status started = fc.watcher->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "exit status 5");
  ASSERT_TRUE(fc.watcher->Close());
  std::optional<FileEvent> none;
  EXPECT_EQ(ReceiveWithin(fc.watcher->Events(), none), Received::Closed);
  std::optional<common::Error> noError;
  EXPECT_EQ(ReceiveWithin(fc.watcher->Errors(), noError), Received::Closed);
  // No fetch ran: the helper was never called.
  EXPECT_TRUE(fc.helper.Calls().empty());
}

TEST(FileChangeWatcher, TheFirstStampLiesFiveSecondsBack) {
  TempDir dir;
  int64_t stamp = 0;
  // The callback sees the defaults: a first stamp five seconds before now (2 s either way), a 5 s
  // fetch interval, and 12 failures before the process ends.
  std::unique_ptr<FileChangeWatcher> watcher = NewFileChangeWatcher(
      std::make_shared<patterns::GlobTreeMatcher>(), {[&](FileChangeWatcher::Settings& settings) {
        stamp = settings.timestamp;
        EXPECT_EQ(settings.fetchInterval, 5s);
        EXPECT_EQ(settings.errorsUntilPanic, 12);
      }});
  EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(::time(nullptr) - 5), 2);
  // The default producer's command passes the stamp after -t.
  EXPECT_EQ(defaultProducer(42)->String(), "/usr/bin/tarnix-backup-helper -t 42");
}

// The facility covers its includes; the inotify half treats them as the
// suite's own ignored paths and watches the rest.
TEST(PrepareCombinedWatcher, TheFacilitysIncludesAreIgnoredByTheInotifyHalf) {
  CommandDriven fc;
  const std::string root = fc.files.Sub("watched");
  // The file has three lines: an include with a glob, a commented-out include, and one with spaces
  // around =. o.php and s.php are expected as events, and only the inotify half can report them.
  // So neither the commented line nor the spaced one counts as an include.
  fc.files.Write("tarnix-fchange", "include=" + root + "/*/public_html\n# include=" + root + "/other\ninclude = " + root +
                                       "/spaced\n");
  fc.files.Write("watched/alice/public_html/old.php", "");
  fc.files.Write("watched/other/keep", "");
  fc.files.Write("watched/spaced/keep", "");
  const std::string covered = fc.Watched("alice/public_html/old.php");
  // The facility's only fetch reports the covered file, so that event comes from the helper.
  fc.helper.Answer(1, Lines({"x,200", "x:" + covered}));
  fc.helper.Answer(0, Lines({"x,0"}));

  auto config = std::make_shared<Config>();
  auto watched = std::make_shared<patterns::GlobTreeMatcher>();
  watched->AddDirectory(root);
  config->WatchedInternal = watched;
  // Files ending in .log are the suite's ignored paths, so skip.log never becomes an event.
  common::Result<std::vector<patterns::RegexpMatcher>> ignored = patterns::ToRegexpMatchers({"\\.log$"});
  ASSERT_TRUE(ignored);
  config->IgnoredInternal = std::make_shared<patterns::RegexpMatcher>(ignored->front());
  const patterns::MatcherPtr givenIgnored = config->IgnoredInternal;

  common::Result<std::unique_ptr<CombinedWatcher>> combined =
      prepareCombinedWatcher(root, config, fc.files.Sub("tarnix-fchange"), {[&](FileChangeWatcher::Settings& settings) {
                               settings.timestamp = 100;
                               settings.fetchInterval = 5ms;
                               settings.cp = HelperToolProducer(fc.helper.Path());
                               settings.host.services = service::Tools{fc.files.Sub("systemctl"), fc.commands.Factory()};
                             }});
  ASSERT_TRUE(combined) << combined.error().Message();
  EXPECT_EQ(config->IgnoredInternal, givenIgnored);  // the given configuration is unchanged
  EXPECT_TRUE(config->MatchFile(covered));
  ASSERT_TRUE((*combined)->Start());

  // Written after the inotify half watches: the covered one is not reported
  // by it, the others are; an inotify event of the covered file would come
  // before the later ones.
  fc.files.Write("watched/alice/public_html/new.php", "");
  fc.files.Write("watched/other/o.php", "");
  fc.files.Write("watched/spaced/s.php", "");
  fc.files.Write("watched/other/skip.log", "");
  fc.files.Write("watched/other/last.php", "");
  std::set<std::string> paths;
  // Collects until four distinct paths have arrived; the set absorbs a path that arrives twice.
  while (paths.size() < 4) {
    std::optional<FileEvent> event = ReceiveWithin((*combined)->Events());
    ASSERT_TRUE(event) << paths.size();
    paths.insert(event->Path);
  }
  EXPECT_EQ(paths, (std::set<std::string>{covered, fc.Watched("other/o.php"), fc.Watched("spaced/s.php"),
                                          fc.Watched("other/last.php")}));
  ASSERT_TRUE((*combined)->Close());
  // Drains what remains after Close; new.php lies under an include, so no event may name it.
  while (std::optional<FileEvent> event = (*combined)->Events().Recv()) {
    EXPECT_NE(event->Path, fc.Watched("alice/public_html/new.php"));
  }
}

TEST(PrepareCombinedWatcher, AnUnreadableConfigurationFails) {
  TempDir dir;
  common::Result<std::unique_ptr<CombinedWatcher>> combined =
      prepareCombinedWatcher(dir.Path(), std::make_shared<Config>(), dir.Sub("absent"));
  ASSERT_FALSE(combined);
  EXPECT_EQ(combined.error().Message(),
            "reading file change API config failed: open " + dir.Sub("absent") + ": no such file or directory");
}

}  // namespace
}  // namespace watcher
