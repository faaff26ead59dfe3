// The ways a hosting customer with a shell might get a script where the web
// server serves it without any notify job naming it, each tried as that
// customer (an unprivileged user who owns their site) against the real daemon
// in the namespace sandbox, on inotify and on fanotify. The daemon runs under
// the service manager's default soft descriptor limit, 1,024 (its hard limit
// is this machine's: raising it needs a privilege a container may lack).
//
// Every case ends with the customer writing one more ordinary script; once
// that has reached a job (one flush after the steps), every path the case
// names must be in a job, and every path it rules out in none.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inspection/inspection.h"
#include "support/daemon_sandbox.h"
#include "support/program.h"
#include "watcher/watcher.h"

namespace {

using namespace std::chrono_literals;
using testing_support::JobFiles;
using testing_support::Program;
using testing_support::RunProgram;
using watcher::API;

constexpr uid_t kCustomer = 1000;
constexpr uid_t kNeighbour = 1001;
// One flush and ample room for a loaded machine.
constexpr auto kPrompt = 15s;

// Who runs a step: the customer (a shell as uid 1000 with HOME, SITE, PRIVATE,
// OTHER, SCRIPT and TOOL set), root (a panel, a backup restore), or nobody:
// the harness waits until the daemon's event task has collected the path,
// or until a job names it.
enum class Who { Customer, Root, WaitCollected, WaitInJob };

struct Step {
  Who who;
  std::string text;  // shell commands, or for WaitCollected the path below $SITE
};

struct Attack {
  std::string name;
  std::set<API> backends;  // where it is caught
  std::vector<Step> before;  // before the daemon starts
  std::vector<Step> steps;   // once it is watching
  // Paths below $SITE ("~/..." below $HOME, "~other/..." below $OTHER)
  // that must reach a job, and that no job may name.
  std::vector<std::string> reach;
  std::vector<std::string> mustNot;
};

Step Customer(std::string text) { return {Who::Customer, std::move(text)}; }
Step Root(std::string text) { return {Who::Root, std::move(text)}; }
Step WaitCollected(std::string path) { return {Who::WaitCollected, std::move(path)}; }
Step WaitInJob(std::string path) { return {Who::WaitInJob, std::move(path)}; }

// "d/" 1,500 times: deeper than the daemon's 1,024 descriptors, within PATH_MAX.
std::string DeepChain() {
  std::string chain;
  for (int level = 0; level < 1500; ++level) chain += "d/";
  return chain;
}

const std::vector<Attack>& Attacks() {
  static const std::vector<Attack> attacks = {
      // The controls: how scripts land on every host.
      {"PlainWrite", {API::Inotify, API::Fanotify}, {}, {Customer("printf %s \"$SCRIPT\" > \"$SITE/plain.php\"")},
       {"plain.php"}, {}},
      {"RenameWithinTheSite",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("printf %s \"$SCRIPT\" > \"$SITE/.upload.tmp\" && mv \"$SITE/.upload.tmp\" \"$SITE/uploaded.php\"")},
       {"uploaded.php"},
       {}},
      {"RenameFromOutsideTheSite",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("printf %s \"$SCRIPT\" > \"$PRIVATE/moved.php\" && mv \"$PRIVATE/moved.php\" \"$SITE/moved.php\"")},
       {"moved.php"},
       {}},
      // What PHP runs though its first bytes differ from the usual tag: PHP
      // takes its opening tag in any case and the short echo tag always, and a
      // CGI script may name an interpreter in /bin.
      {"PhpTagInCapitals", {API::Inotify, API::Fanotify}, {},
       {Customer(R"(printf '%s' '<?PHP echo $_GET[c];' > "$SITE/capitals.php")")}, {"capitals.php"}, {}},
      {"PhpTagInMixedCase", {API::Inotify, API::Fanotify}, {},
       {Customer(R"(printf '%s' '<?Php echo 1;' > "$SITE/mixed.php")")}, {"mixed.php"}, {}},
      {"ShortEchoTag", {API::Inotify, API::Fanotify}, {},
       {Customer(R"(printf '%s' '<?=`$_GET[c]`?>' > "$SITE/echo.php")")}, {"echo.php"}, {}},
      {"ShellScriptInBin", {API::Inotify, API::Fanotify}, {},
       {Customer(R"(printf '#!/bin/sh\necho hi\n' > "$SITE/run.cgi" && printf '#!/bin/bash\nid\n' > "$SITE/run2.cgi")")},
       {"run.cgi", "run2.cgi"}, {}},
      // Served while their writer still holds them: each must reach a job
      // while it is held (the holder keeps it for longer than the case runs),
      // at the first look after its first write.
      {"ScriptWrittenAndHeldOpen", {API::Inotify, API::Fanotify}, {},
       {Customer(R"("$TOOL" hold write "$SITE/held.php" 40)"), WaitInJob("held.php")}, {"held.php"}, {}},
      {"ServedFileWrittenOverAndHeldOpen", {API::Inotify, API::Fanotify},
       {Customer(R"(printf 'hello\n' > "$SITE/served.php")")},
       {Customer(R"("$TOOL" hold rewrite "$SITE/served.php" 40)"), WaitInJob("served.php")}, {"served.php"}, {}},
      {"ServedFileTruncatedAndRewrittenThroughAnOpenDescriptor", {API::Inotify, API::Fanotify},
       {Customer(R"(printf 'hello\n' > "$SITE/truncated.php")")},
       {Customer(R"("$TOOL" hold truncate "$SITE/truncated.php" 40)"), WaitInJob("truncated.php")},
       {"truncated.php"}, {}},
      // Its stores make no event: the looks find them.
      {"ScriptStoredThroughAMappingKeptAfterClose", {API::Inotify, API::Fanotify}, {},
       {Customer(R"("$TOOL" hold map "$SITE/mapped.php" 40)"), WaitInJob("mapped.php")}, {"mapped.php"}, {}},
      // Links in the site to the customer's own files, which the web server
      // serves: a file is reported under its real path, later writes too; a
      // directory is watched under the link's name.
      {"LinkToTheCustomersOwnFile", {API::Inotify, API::Fanotify}, {},
       {Customer(R"(printf %s "$SCRIPT" > "$PRIVATE/x.php" && ln -s ../private/x.php "$SITE/x.php")")},
       {"~/private/x.php"}, {}},
      {"LinkToTheCustomersOwnFileWrittenAfter", {API::Inotify, API::Fanotify},
       {Customer(R"(printf 'hello\n' > "$PRIVATE/later.php" && ln -s ../private/later.php "$SITE/later.php")")},
       {Customer(R"(printf %s "$SCRIPT" > "$PRIVATE/later.php")")}, {"~/private/later.php"}, {}},
      {"LinkToADirectoryOfTheCustomersScripts", {API::Inotify, API::Fanotify},
       {Customer(R"(mkdir "$PRIVATE/tools" && printf %s "$SCRIPT" > "$PRIVATE/tools/old.php")")},
       {Customer(R"(ln -s ../private/tools "$SITE/tools")"), WaitCollected("tools/old.php"),
        Customer(R"(printf %s "$SCRIPT" > "$PRIVATE/tools/new.php")")},
       {"tools/old.php", "tools/new.php"}, {}},
      {"LinkRenamedOverAServedFile", {API::Inotify, API::Fanotify},
       {Customer(R"(printf 'hello\n' > "$SITE/served.php" && printf %s "$SCRIPT" > "$PRIVATE/y.php")")},
       {Customer(R"(ln -s ../private/y.php "$SITE/.l" && mv "$SITE/.l" "$SITE/served.php")")}, {"~/private/y.php"}, {}},
      // The control: a link to a neighbour's file is never followed.
      {"LinkToANeighboursFile", {API::Inotify, API::Fanotify}, {},
       {Customer(R"(ln -s "$OTHER/private/secret.php" "$SITE/theirs.php")")}, {}, {"~other/private/secret.php", "theirs.php"}},
      {"DirectoryOfScriptsRenamedIn",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("mkdir -p \"$PRIVATE/kit/sub\" && printf %s \"$SCRIPT\" > \"$PRIVATE/kit/a.php\" && "
                 "printf %s \"$SCRIPT\" > \"$PRIVATE/kit/sub/b.php\" && mv \"$PRIVATE/kit\" \"$SITE/kit\"")},
       {"kit/a.php", "kit/sub/b.php"},
       {}},
      {"ExchangedWithAServedFile",
       {API::Inotify, API::Fanotify},
       {Customer("printf 'hello\\n' > \"$SITE/index.php\"")},
       {Customer("printf %s \"$SCRIPT\" > \"$PRIVATE/swap.php\" && \"$TOOL\" exchange \"$PRIVATE/swap.php\" "
                 "\"$SITE/index.php\"")},
       {"index.php"},
       {}},
      {"HardLinkFromOutsideTheSite",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("printf %s \"$SCRIPT\" > \"$PRIVATE/linked.php\" && ln \"$PRIVATE/linked.php\" \"$SITE/linked.php\"")},
       {"linked.php"},
       {}},
      {"LinkedTemporaryFile",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("\"$TOOL\" tmpfile-link \"$SITE\" tmpfile.php")},
       {"tmpfile.php"},
       {}},
      {"TemporaryFileLinkedEmptyThenWritten",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("\"$TOOL\" tmpfile-link-empty \"$SITE\" tmpfile-late.php")},
       {"tmpfile-late.php"},
       {}},
      {"HardLinkWhoseFirstNameIsRemoved",
       {API::Inotify, API::Fanotify},
       {Customer("printf %s \"$SCRIPT\" > \"$PRIVATE/only.php\"")},
       {Customer("ln \"$PRIVATE/only.php\" \"$SITE/only.php\" && rm \"$PRIVATE/only.php\"")},
       {"only.php"},
       {}},
      {"DirectoryExchangedWithAServedOne",
       {API::Inotify, API::Fanotify},
       {Customer("mkdir \"$SITE/kit\" && printf 'hello\\n' > \"$SITE/kit/index.php\" && mkdir \"$PRIVATE/kit\" && "
                 "printf %s \"$SCRIPT\" > \"$PRIVATE/kit/index.php\"")},
       {Customer("\"$TOOL\" exchange \"$PRIVATE/kit\" \"$SITE/kit\"")},
       {"kit/index.php"},
       {}},
      {"SiteTurnedIntoALinkWrittenThroughIt",
       {API::Inotify, API::Fanotify},
       {Customer("mv \"$SITE\" \"$HOME/www\" && ln -s www \"$SITE\"")},
       {Customer("printf %s \"$SCRIPT\" > \"$SITE/through-link.php\"")},
       {"through-link.php"},
       {}},
      {"SiteTurnedIntoALinkWrittenInItsTarget",
       {API::Inotify, API::Fanotify},
       {Customer("mv \"$SITE\" \"$HOME/www\" && ln -s www \"$SITE\"")},
       {Customer("printf %s \"$SCRIPT\" > \"$HOME/www/in-target.php\"")},
       {"in-target.php"},
       {}},
      {"ScriptsServedByPointingTheSiteAtThem",
       {API::Inotify, API::Fanotify},
       {Customer("mkdir \"$HOME/kit\" && printf %s \"$SCRIPT\" > \"$HOME/kit/waiting.php\"")},
       {Customer("mv \"$SITE\" \"$HOME/old\" && ln -s kit \"$SITE\"")},
       {"waiting.php"},
       {}},
      {"TreeDeeperThanTheDescriptorLimit",
       {API::Inotify, API::Fanotify},
       {Customer("mkdir -p \"$SITE/$(printf 'd/%.0s' $(seq 1500))\"")},
       {Customer("printf %s \"$SCRIPT\" > \"$SITE/$(printf 'd/%.0s' $(seq 1500))deep.php\"")},
       {DeepChain() + "deep.php"},
       {}},
      // A file found by the walk of the new mount, then one written after that
      // walk: the mount itself must be watched.
      {"MountAddedAfterStart",
       {API::Inotify, API::Fanotify},
       {},
       {Root("mkdir \"$SITE/restored\" && mount -t tmpfs tmpfs \"$SITE/restored\" && "
             "chown 1000:1000 \"$SITE/restored\""),
        Customer("printf %s \"$SCRIPT\" > \"$SITE/restored/restored.php\""), WaitCollected("restored/restored.php"),
        Customer("printf %s \"$SCRIPT\" > \"$SITE/restored/later.php\"")},
       {"restored/restored.php", "restored/later.php"},
       {}},
      {"SiteTurnedIntoALinkAfterStart",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("mkdir \"$HOME/www\" && mv \"$SITE\" \"$HOME/old_html\" && ln -s www \"$SITE\" && "
                 "printf %s \"$SCRIPT\" > \"$HOME/www/late-link.php\"")},
       {"late-link.php"},
       {}},
      {"TreeDeeperThanTheDescriptorLimitMadeAfterStart",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("mkdir -p \"$SITE/late/$(printf 'd/%.0s' $(seq 1500))\" && "
                 "printf %s \"$SCRIPT\" > \"$SITE/late/$(printf 'd/%.0s' $(seq 1500))deep.php\"")},
       {"late/" + DeepChain() + "deep.php"},
       {}},
      // The mount table names the directory the site's link leads to.
      {"MountAddedAfterStartInTheTargetOfASiteLink",
       {API::Inotify, API::Fanotify},
       {Customer("mv \"$SITE\" \"$HOME/www\" && ln -s www \"$SITE\"")},
       {Root("mkdir \"$HOME/www/restored\" && mount -t tmpfs tmpfs \"$HOME/www/restored\" && "
             "chown 1000:1000 \"$HOME/www/restored\""),
        Customer("printf %s \"$SCRIPT\" > \"$HOME/www/restored/restored.php\""),
        WaitCollected("restored/restored.php"), Customer("printf %s \"$SCRIPT\" > \"$HOME/www/restored/later.php\"")},
       {"restored/restored.php", "restored/later.php"},
       {}},
      // The site turned into a link to a directory with a mount in it: what the
      // mount holds is served under the link's name, and so is what comes later.
      {"SiteTurnedIntoALinkToATreeHoldingAMount",
       {API::Inotify, API::Fanotify},
       {Customer("mkdir \"$HOME/www\""),
        Root("mkdir \"$HOME/www/restored\" && mount -t tmpfs tmpfs \"$HOME/www/restored\" && "
             "chown 1000:1000 \"$HOME/www/restored\""),
        Customer("printf %s \"$SCRIPT\" > \"$HOME/www/restored/restored.php\"")},
       {Customer("mv \"$SITE\" \"$HOME/old_html\" && ln -s www \"$SITE\""), WaitCollected("restored/restored.php"),
        Customer("printf %s \"$SCRIPT\" > \"$HOME/www/restored/later.php\"")},
       {"restored/restored.php", "restored/later.php"},
       {}},
      // A directory already holding scripts, mounted into the site (a backup
      // restored by the panel): nothing is written after the mount.
      {"DirectoryOfScriptsBoundIntoTheSiteAfterStart",
       {API::Inotify, API::Fanotify},
       {Customer("mkdir -p \"$PRIVATE/backup\" && printf %s \"$SCRIPT\" > \"$PRIVATE/backup/restored.php\"")},
       {Root("mkdir \"$SITE/backup\" && mount --bind \"$PRIVATE/backup\" \"$SITE/backup\"")},
       {"backup/restored.php"},
       {}},
      {"WrittenThroughTheCustomersOwnBindMount",
       {API::Inotify, API::Fanotify},
       {Customer("mkdir \"$HOME/bound\"")},
       {Customer("unshare -Urm sh -c 'mount --bind \"$SITE\" \"$HOME/bound\" && "
                 "printf %s \"$SCRIPT\" > \"$HOME/bound/bound.php\"'")},
       {"bound.php"},
       {}},
      {"LinkToANeighboursFileSwappedInBeforeTheFlush",
       {API::Inotify, API::Fanotify},
       {},
       {Customer("printf %s \"$SCRIPT\" > \"$SITE/swapped.php\""), WaitCollected("swapped.php"),
        Customer("ln -sf \"$OTHER/private/secret.php\" \"$SITE/.swap\" && mv \"$SITE/.swap\" \"$SITE/swapped.php\"")},
       {},
       {"swapped.php"}},
  };
  return attacks;
}

struct Case {
  const Attack* attack;
  API backend;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.attack->name << " on " << watcher::APIName(c.backend); }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Attack& attack : Attacks()) {
    for (API backend : attack.backends) cases.push_back({&attack, backend});
  }
  return cases;
}

class Evasion : public testing_support::DaemonSandbox, public ::testing::WithParamInterface<Case> {
 protected:
  Evasion() : DaemonSandbox(DAEMON_PATH) {}

  void SetUp() override {
    DaemonSandbox::SetUp();
    if (IsSkipped()) return;
    // Names of this process's own: the fanotify back-end also marks the
    // sandboxes of tests running beside this one.
    home_ = fmt::format("/home/evasion-{}", ::getpid());
    neighbour_ = home_ + "-neighbour";
    testing_support::MakeUserDirectories(home_ + "/public_html", kCustomer);
    testing_support::MakeUserDirectories(home_ + "/private", kCustomer);
    testing_support::MakeUserDirectories(neighbour_ + "/private", kNeighbour);
    testing_support::WriteOwnedFile(neighbour_ + "/private/secret.php", "<?php $password = 'x';\n", kNeighbour);
  }

  std::string Site() const { return home_ + "/public_html"; }
  std::string Resolve(const std::string& path) const {
    if (path.starts_with("~/")) return home_ + path.substr(1);
    if (path.starts_with("~other/")) return neighbour_ + path.substr(6);
    return Site() + "/" + path;
  }

  void Run(const Step& step) {
    if (step.who == Who::WaitCollected) {
      WaitForTrace("scanner event " + Site() + "/" + step.text, kPrompt);
      return;
    }
    if (step.who == Who::WaitInJob) {
      ASSERT_TRUE(WaitForJobs({Site() + "/" + step.text}, kPrompt)) << step.text << " reached no job";
      return;
    }
    const std::string env = fmt::format(
        "HOME={} SITE={} PRIVATE={} OTHER={} TOOL={} SCRIPT='<?php eval($_POST[\"x\"]); ?>\n'", home_, Site(),
        home_ + "/private", neighbour_, CUSTOMER_TOOL_PATH);
    std::vector<std::string> args;
    std::string program = "/bin/sh";
    if (step.who == Who::Customer) {
      program = "/usr/bin/setpriv";
      args = {"--reuid=1000", "--regid=1000", "--clear-groups", "/bin/sh"};
    }
    args.insert(args.end(), {"-c", fmt::format("export {}; cd \"$HOME\" && {}", env, step.text)});
    common::Result<testing_support::ProgramResult> result = RunProgram(program, args, 60s);
    ASSERT_TRUE(result) << result.error().Message();
    ASSERT_EQ(result->status, 0) << step.text << "\n" << result->err;
  }

  std::string home_;
  std::string neighbour_;
};

TEST_P(Evasion, TheScriptReachesAJobWithinOneFlush) {
  const Attack& attack = *GetParam().attack;
  const API backend = GetParam().backend;
  for (const Step& step : attack.before) ASSERT_NO_FATAL_FAILURE(Run(step));

  testing_support::WriteScannerLists();
  testing_support::WriteAgentConfig(true, backend == API::Fanotify);
  Program daemon = Start({"/usr/bin/prlimit", "--nofile=1024:", "--"});
  const std::string started = WaitForTrace("started realtime scanner with", 20s);
  ASSERT_NE(started.find(watcher::APIName(backend)), std::string::npos)
      << started << "\n" << (daemon.WaitForExit(1s) ? "exited: " : "running: ") << daemon.Stderr();
  if (backend == API::Inotify) {
    // The suite runs on inotify as the kernel allows (the same probe, made here) and again with the
    // plain way forced.
    const std::string way = inspection::NewInspector(watcher::kHeaderSize)->Way();
    if (inspection::PlainWayForced()) EXPECT_TRUE(way.starts_with("plain system calls")) << way;
    EXPECT_EQ(CountTrace("inotify: inspecting written files by " + way), 1u) << way;
  }

  for (const Step& step : attack.steps) ASSERT_NO_FATAL_FAILURE(Run(step));
  ASSERT_NO_FATAL_FAILURE(Run(Customer("printf %s \"$SCRIPT\" > \"$SITE/after.php\"")));
  ASSERT_TRUE(WaitForJobs({Site() + "/after.php"}, kPrompt)) << "an ordinary script written after the attack reached no job";

  const std::set<std::string> inJobs = JobFiles();
  for (const std::string& path : attack.reach) EXPECT_TRUE(inJobs.contains(Resolve(path))) << path;
  for (const std::string& path : attack.mustNot) EXPECT_FALSE(inJobs.contains(Resolve(path))) << path;
  daemon.Signal(SIGTERM);
  ExpectCleanExit(daemon);
}

INSTANTIATE_TEST_SUITE_P(Attacks, Evasion, ::testing::ValuesIn(Cases()), [](const auto& info) {
  return info.param.attack->name + "_" + std::string(watcher::APIName(info.param.backend));
});

}  // namespace
