// The watch configuration of a shared hosting server, asked about paths drawn
// from that server's tree: each matcher alone, the whole Config, and a naive
// Config that tests the same lists one pattern at a time.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "patterns/matchers.h"
#include "watcher/config.h"

namespace {

using patterns::GlobTreeMatcher;
using patterns::MatcherPtr;

// Users 0 to 9999 each get their own literal public_html glob in the watched list; the drawn paths
// range over kUsers instead.
constexpr int kListedUsers = 10'000;
constexpr int kUsers = 12'000;  // some accounts are covered by /home/*/public_html/ only
// Number of file paths the fixture draws; the benchmarks cycle over these and over the directories
// cut from them, wrapping back to the first.
constexpr int kInputs = 100'000;

// The width is a minimum, so 42 gives "user0042" but 10000 gives "user10000".
std::string User(int n) { return fmt::format("user{:04}", n); }

// The raw pattern lists, built once, so that the fast and the naive configurations test exactly
// the same patterns.
struct Lists {
  std::vector<std::string> watchedInternal;
  std::vector<std::string> watchedAdmin;
  std::vector<std::string> ignoredMalware;  // literal; "/" at the end for directories
  std::string ignoredInternal;
  std::string ignoredAdmin;
};

// Paths of the server's tree below one account.
class ServerTree {
 public:
  explicit ServerTree(uint32_t seed) : random_(seed) {}

  // One roll in 0..99 picks the kind of path: 0-5 a system path (6%), 6-11 a home path outside
  // public_html (6%), 12-15 an admin site (4%), and 16-99 a site file (84%). For example, an
  // uploads directory gains a year and month, as in
  // /home/user0042/public_html/wp-content/uploads/2019/07/index.php. Admin sites run
  // site00..site119, but only the even ones below 100 are listed.
  std::string Path() {
    const int roll = Below(100);
    if (roll < 6) return Pick(kSystemPaths);
    const std::string home = "/home/" + User(Below(kUsers));
    if (roll < 12) return home + Pick(kHomePaths);
    if (roll < 16) return fmt::format("/home/admin/site{:02}/htdocs/{}", Below(120), Pick(kFiles));
    std::string dir = home + "/public_html" + Pick(kSiteDirs);
    if (dir.find("uploads") != std::string::npos) dir += fmt::format("/{}/{:02}", 2015 + Below(10), 1 + Below(12));
    return dir + "/" + Pick(kFiles);
  }

  // Uniform in [0, n-1], so n must be at least 1. The state lives in random_, so the whole
  // sequence follows from the seed.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  template <size_t N>
  std::string Pick(const std::array<const char*, N>& choices) {
    return choices[static_cast<size_t>(Below(static_cast<int>(N)))];
  }

 private:
  static constexpr std::array<const char*, 8> kSystemPaths{
      "/var/lib/mysql/ibdata1",      "/usr/lib/x86_64-linux-gnu/libc.so.6", "/etc/passwd",
      "/tmp/sess_4f1c2a",            "/var/log/messages",                  "/var/www/vhosts/shop/httpdocs/a.php",
      "/srv/sitec/index.php",        "/opt/apps/app07/htdocs/index.php"};
  static constexpr std::array<const char*, 6> kHomePaths{
      "/mail/new/1700000000.eml", "/tmp/upload.tmp", "/.cache/pip/x", "/logs/access.log",
      "/backups/site.tar.gz",     "/private/notes.txt"};
  // The empty entry puts the file directly in public_html.
  static constexpr std::array<const char*, 9> kSiteDirs{
      "",
      "/wp-content/plugins/akismet",
      "/wp-content/plugins/woocommerce/includes",
      "/wp-content/themes/twentytwenty",
      "/wp-content/uploads",
      "/wp-includes/js",
      "/cache/page",
      "/.git/objects",
      "/node_modules/lodash"};
  static constexpr std::array<const char*, 10> kFiles{
      "index.php", "wp-config.php", "style.css", "image.jpg", "error.log",
      "x.tmp",     "shell.php",     "readme.txt", "db.bak",   "functions.php"};
  // The lists use seed 7 and the inputs seed 11, so each is the same on every run of one build,
  // and the two sets differ from each other.
  std::mt19937 random_;
};

// Gives 10,005 internal globs and 100 admin globs, with even s under /home/admin and odd s under
// /opt/apps.
Lists MakeLists() {
  Lists lists;
  for (int u = 0; u < kListedUsers; ++u) lists.watchedInternal.push_back("/home/" + User(u) + "/public_html/");
  lists.watchedInternal.push_back("/home/*/public_html/");
  lists.watchedInternal.push_back("/home/user[0-9]*/private/");
  lists.watchedInternal.push_back("/var/www/vhosts/*/httpdocs/");
  lists.watchedInternal.push_back("/home/*/public_html/wp-content/uploads/20[12][0-9]/");
  lists.watchedInternal.push_back("/srv/site[a-f]/");
  for (int s = 0; s < 100; ++s) {
    lists.watchedAdmin.push_back(s % 2 == 0 ? fmt::format("/home/admin/site{:02}/htdocs/", s)
                                            : fmt::format("/opt/apps/app{:02}/htdocs/", s));
  }
  ServerTree tree(7);
  for (int i = 0; i < 5'000; ++i) {
    std::string path = tree.Path();
    // Keeps the slash. For example, /home/user0042/public_html/cache/page/x.tmp becomes
    // /home/user0042/public_html/cache/page/, which marks it as a directory in the malware list.
    if (i % 2 == 0) path = path.substr(0, path.rfind('/') + 1);  // a directory
    lists.ignoredMalware.push_back(std::move(path));
  }
  lists.ignoredInternal = R"(/\.git/|/node_modules/|\.(log|tmp|swp)$)";
  lists.ignoredAdmin = R"(^/home/[^/]+/backups/|\.bak$|/cache/)";
  return lists;
}

// Compiles one expression into one matcher and aborts on failure, so a bad expression stops the
// program before anything is measured.
MatcherPtr Regexp(const std::string& expression) {
  auto matchers = patterns::ToRegexpMatchers({expression});
  if (!matchers) std::abort();
  return std::make_shared<const patterns::RegexpMatcher>(std::move(matchers->front()));
}

// Every path is added as a directory; only a path without a trailing slash is added as a file too.
// So /etc/passwd goes in both ways, and /srv/sitec/ only as a directory.
void AddMalware(GlobTreeMatcher& matcher, const std::string& path) {
  matcher.AddDirectory(path);
  if (path.back() != '/') matcher.AddFile(path);
}

// The configuration as the scanner builds it: one tree per list.
watcher::Config MakeConfig(const Lists& lists) {
  watcher::Config config;
  config.WatchedInternal = std::make_shared<const GlobTreeMatcher>(patterns::NewGlobTreeMatcher(lists.watchedInternal));
  config.WatchedAdmin = std::make_shared<const GlobTreeMatcher>(patterns::NewGlobTreeMatcher(lists.watchedAdmin));
  GlobTreeMatcher malware;
  for (const std::string& path : lists.ignoredMalware) AddMalware(malware, path);
  config.IgnoredMalware = std::make_shared<const GlobTreeMatcher>(std::move(malware));
  config.IgnoredInternal = Regexp(lists.ignoredInternal);
  config.IgnoredAdmin = Regexp(lists.ignoredAdmin);
  return config;
}

// The same lists tested one pattern at a time: a list of one-pattern matchers.
MatcherPtr OneAtATime(const std::vector<std::string>& globs) {
  // Builds one tree per glob: 10,005 for WatchedInternal and 100 for WatchedAdmin, against a
  // single tree each in MakeConfig.
  std::vector<MatcherPtr> members;
  for (const std::string& glob : globs) {
    members.push_back(std::make_shared<const GlobTreeMatcher>(patterns::NewGlobTreeMatcher({glob})));
  }
  return std::make_shared<const patterns::Matchers>(std::move(members));
}

// The two regexps are the same as in MakeConfig, so only the three glob-based fields differ
// between the configurations. The malware list becomes 5,000 one-path trees, filled through the
// same AddMalware.
watcher::Config MakeNaiveConfig(const Lists& lists) {
  watcher::Config config;
  config.WatchedInternal = OneAtATime(lists.watchedInternal);
  config.WatchedAdmin = OneAtATime(lists.watchedAdmin);
  std::vector<MatcherPtr> malware;
  for (const std::string& path : lists.ignoredMalware) {
    auto one = std::make_shared<GlobTreeMatcher>();
    AddMalware(*one, path);
    malware.push_back(std::move(one));
  }
  config.IgnoredMalware = std::make_shared<const patterns::Matchers>(std::move(malware));
  config.IgnoredInternal = Regexp(lists.ignoredInternal);
  config.IgnoredAdmin = Regexp(lists.ignoredAdmin);
  return config;
}

// The lists are built by the member initializer before the constructor body, so the heap and time
// figures cover MakeConfig alone. The naive configuration is built after the figures are taken and
// is not counted.
struct Fixture {
  Lists lists = MakeLists();
  watcher::Config config;
  watcher::Config naive;
  std::vector<std::string> files;
  std::vector<std::string> directories;
  size_t configHeapBytes = 0;
  double configBuildMs = 0;

  Fixture() {
    // uordblks is the number of heap bytes in use, so the difference after MakeConfig is what the
    // configuration holds.
    const size_t before = mallinfo2().uordblks;
    const auto start = std::chrono::steady_clock::now();
    config = MakeConfig(lists);
    configBuildMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    configHeapBytes = mallinfo2().uordblks - before;
    naive = MakeNaiveConfig(lists);
    ServerTree tree(11);
    for (int i = 0; i < kInputs; ++i) {
      files.push_back(tree.Path());
      // Cuts at the last slash and drops it, so /etc/passwd gives /etc.
      directories.push_back(files.back().substr(0, files.back().rfind('/')));
    }
  }
};

// A function-local static, so the fixture is built on the first call and shared by every
// benchmark.
Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

// Any other name, "Config" included, gives the whole configuration, which is itself used as a
// Matcher.
const patterns::Matcher& Pick(const std::string& which, bool naive) {
  const watcher::Config& c = naive ? Data().naive : Data().config;
  if (which == "WatchedInternal") return *c.WatchedInternal;
  if (which == "WatchedAdmin") return *c.WatchedAdmin;
  if (which == "IgnoredInternal") return *c.IgnoredInternal;
  if (which == "IgnoredMalware") return *c.IgnoredMalware;
  if (which == "IgnoredAdmin") return *c.IgnoredAdmin;
  return c;
}

// Counts true results over the cycled paths. matched% is the share of iterations that matched;
// DoNotOptimize keeps the calls from being dropped.
void MatchFile(benchmark::State& state, std::string which, bool naive) {
  const patterns::Matcher& matcher = Pick(which, naive);
  const std::vector<std::string>& paths = Data().files;
  size_t i = 0;
  int64_t matched = 0;
  for (auto _ : state) {
    matched += matcher.MatchFile(paths[i]);
    if (++i == paths.size()) i = 0;
  }
  benchmark::DoNotOptimize(matched);
  state.counters["matched%"] = 100.0 * static_cast<double>(matched) / static_cast<double>(state.iterations());
}

void MatchDirectory(benchmark::State& state, std::string which, bool naive) {
  const patterns::Matcher& matcher = Pick(which, naive);
  const std::vector<std::string>& paths = Data().directories;
  size_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    // The enum values are summed only to give the calls a result to keep.
    sum += static_cast<int>(matcher.MatchDirectory(paths[i]));
    if (++i == paths.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
}

// Keeps the processor time of every run to print the ratios at the end (on a
// shared machine the wall-clock time also counts other processes' turns).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the adjusted CPU time under each benchmark's name, so a later run with the same name
  // overwrites the earlier one, before printing as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) nanoseconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
};

}  // namespace

// Naive variants exist only for Config, WatchedInternal and IgnoredMalware; the ratios printed at
// the end pair these with their fast forms.
int main(int argc, char** argv) {
  for (const char* which :
       {"Config", "WatchedInternal", "WatchedAdmin", "IgnoredInternal", "IgnoredMalware", "IgnoredAdmin"}) {
    benchmark::RegisterBenchmark(fmt::format("MatchFile/{}", which).c_str(), MatchFile, which, false);
    benchmark::RegisterBenchmark(fmt::format("MatchDirectory/{}", which).c_str(), MatchDirectory, which, false);
  }
  for (const char* which : {"Config", "WatchedInternal", "IgnoredMalware"}) {
    benchmark::RegisterBenchmark(fmt::format("Naive/MatchFile/{}", which).c_str(), MatchFile, which, true);
    benchmark::RegisterBenchmark(fmt::format("Naive/MatchDirectory/{}", which).c_str(), MatchDirectory, which, true);
  }
  benchmark::Initialize(&argc, argv);
  // Forces the fixture here, so its build time and heap size print first and its construction
  // stays outside every timed loop.
  const Fixture& data = Data();
  std::printf("config: %zu + %zu globs, %zu malware paths; built in %.1f ms, %.1f MiB of heap; %d input paths\n",
              data.lists.watchedInternal.size(), data.lists.watchedAdmin.size(), data.lists.ignoredMalware.size(),
              data.configBuildMs, static_cast<double>(data.configHeapBytes) / (1 << 20), kInputs);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* kind : {"MatchFile", "MatchDirectory"}) {
    for (const char* which : {"Config", "WatchedInternal", "IgnoredMalware"}) {
      const std::string name = fmt::format("{}/{}", kind, which);
      auto fast = reporter.nanoseconds.find(name);
      auto slow = reporter.nanoseconds.find("Naive/" + name);
      // A ratio needs both runs, which may be missing when a filter skips one. For example, 50 ns
      // against 5,000 ns prints "100x faster".
      if (fast != reporter.nanoseconds.end() && slow != reporter.nanoseconds.end()) {
        std::printf("%-28s %8.1f ns CPU, one pattern at a time %11.1f ns: %.0fx faster\n", name.c_str(), fast->second,
                    slow->second, slow->second / fast->second);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
