// The realtime scanner's cost per event, against the bare system calls it must
// make, and the prefilter's header test alone: the 15 expressions one by one
// against one RE2::Set pass. Last, the path set filled with ordinary names and
// with names aimed at std::hash (support/colliding_paths.h), under std::hash
// and under the set's keyed hash, side by side.
//
//   build/bench/scanner_bench [--benchmark_filter=...]
//
// The events mix files below a base directory, PHP files outside, plain text
// that the prefilter rejects and root-owned files, all on tmpfs (TMPDIR).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "common/channel.h"
#include "quarvel/job.h"
#include "scanner/path_set.h"
#include "scanner/prefilter.h"
#include "scanner/realtime_scanner.h"
#include "support/colliding_paths.h"

namespace {

constexpr int kFilesPerKind = 2500;  // 10,000 events per round

struct Corpus {
  std::string root;
  std::string jobDir;
  std::string basedir;
  std::vector<std::string> paths;

  Corpus() {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp != nullptr ? tmp : "/dev/shm") + "/velmo-scanner-bench";
    std::filesystem::remove_all(root);
    basedir = root + "/base";
    jobDir = root + "/jobs";
    for (const std::string& dir : {basedir, root + "/sites", jobDir}) std::filesystem::create_directories(dir);
    auto write = [&](const std::string& path, const std::string& content, uid_t owner) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
      (void)!::chown(path.c_str(), owner, owner);
      paths.push_back(path);
    };
    for (int i = 0; i < kFilesPerKind; ++i) {
      const std::string n = std::to_string(i);
      write(basedir + "/lib" + n + ".txt", "anything at all", 1000);
      write(root + "/sites/index" + n + ".php", "<?php echo $title; ?>\n", 1000);
      write(root + "/sites/readme" + n + ".txt", "plain words about the site and its news\n", 1000);
      write(root + "/sites/root" + n + ".php", "<?php\n", 0);
    }
  }
  ~Corpus() { std::filesystem::remove_all(root); }

  void ClearJobs() const {
    for (const auto& entry : std::filesystem::directory_iterator(jobDir)) std::filesystem::remove(entry.path());
  }
};

const Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

// Writes jobs into the corpus's job directory under sequential names.
common::Status WriteJob(std::span<const std::string> paths) {
  static std::atomic<uint64_t> sequence{0};
  return quarvel::createJob(paths, "job-" + std::to_string(sequence++) + ".notify_job", TheCorpus().jobDir);
}

// A back-end the benchmark feeds by hand, as fast as the scanner takes events,
// through a buffer as the real back-ends deliver theirs.
class FeedWatcher : public watcher::Watcher {
 public:
  common::Status Close() override {
    events_.Close();
    errors_.Close();
    return {};
  }
  common::Chan<common::Error> Errors() override { return errors_; }
  common::Chan<watcher::FileEvent> Events() override { return events_; }
  common::Status Start() override { return {}; }

 private:
  common::Chan<watcher::FileEvent> events_{256, common::Refill::HalfDrained};  // as the inotify back-end
  common::Chan<common::Error> errors_;
};

void BM_ScannerPerEvent(benchmark::State& state) {
  const Corpus& corpus = TheCorpus();
  common::Chan<watcher::FileEvent> feed;
  common::Chan<common::Unit> flushed(16);
  scanner::ChainBuilder chain = [&](watcher::API api, std::shared_ptr<const watcher::Config>, const std::string*) {
    scanner::WatcherChain c;
    c.Add(api, [&]() -> common::Result<std::unique_ptr<watcher::Watcher>> {
      auto w = std::make_unique<FeedWatcher>();
      feed = w->Events();
      return std::unique_ptr<watcher::Watcher>(std::move(w));
    });
    return common::Result<scanner::WatcherChain>(std::move(c));
  };
  scanner::Handoff handoff{WriteJob, [&] {
                             (void)flushed.Send(common::Unit{});
                             return common::Status{};
                           }};
  scanner::RealtimeScanner scanner(std::make_shared<scanner::Prefilter>(std::vector<std::string>{corpus.basedir}),
                                   scanner::ScannerConfig{}, chain, handoff);
  scanner.SetPathsSampling({2000, 100});
  if (!scanner.Start(watcher::API::Inotify)) {
    state.SkipWithError("scanner did not start");
    return;
  }
  for (auto _ : state) {
    for (const std::string& path : corpus.paths) (void)feed.Send(watcher::FileEvent{path, {}, {}, {}});
    (void)flushed.Recv();  // the round's jobs are written
    state.PauseTiming();
    corpus.ClearJobs();
    state.ResumeTiming();
  }
  scanner.Stop();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.paths.size()));
}
BENCHMARK(BM_ScannerPerEvent)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);

// The same events through only the system calls the scanner must make: stat,
// open, one 50-byte read and close outside the base directory, the flush's
// existence test, and the same jobs written.
void BM_SystemCallReference(benchmark::State& state) {
  const Corpus& corpus = TheCorpus();
  const std::string base = corpus.basedir + "/";
  char buffer[50];
  for (auto _ : state) {
    std::unordered_set<std::string> collected;
    for (const std::string& path : corpus.paths) {
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0 || status.st_uid == 0) continue;
      if (!path.starts_with(base)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        // Only the PHP files pass; the reference does not run the expressions.
        if (n <= 0 || buffer[0] != '<') continue;
      }
      collected.insert(path);
    }
    std::vector<std::string> list(collected.begin(), collected.end());
    std::erase_if(list, [](const std::string& p) {
      struct stat status {};
      return ::stat(p.c_str(), &status) != 0;
    });
    for (size_t first = 0; first < list.size(); first += 100) {
      const size_t last = std::min(first + 100, list.size());
      (void)WriteJob(std::span<const std::string>(list.data() + first, last - first));
    }
    state.PauseTiming();
    corpus.ClearJobs();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.paths.size()));
}
BENCHMARK(BM_SystemCallReference)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);

// 50-byte headers: a PHP file (matches the first expression), plain text that
// every expression rejects, and a header that only the fourth one takes.
const std::vector<std::string>& Headers() {
  static const std::vector<std::string> headers = {
      "<?php echo $title; ?>\n<html><head><title>Site</tit",
      "plain words about the site and its news, nothing e",
      "Some notes for the editor: call me later (tomorrow",
  };
  return headers;
}

void BM_HeaderSeparateExpressions(benchmark::State& state) {
  const std::string& header = Headers()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(scanner::MatchesHeader(header));
}
BENCHMARK(BM_HeaderSeparateExpressions)->Arg(0)->Arg(1)->Arg(2);

void BM_HeaderOneSetPass(benchmark::State& state) {
  static const RE2::Set set = [] {
    RE2::Set s(RE2::Quiet, RE2::UNANCHORED);
    for (const std::string& text : scanner::HeaderRegexTexts()) s.Add(text, nullptr);
    s.Compile();
    return s;
  }();
  const std::string& header = Headers()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(set.Match(header, nullptr));
}
BENCHMARK(BM_HeaderOneSetPass)->Arg(0)->Arg(1)->Arg(2);

// count names of one site; aimed: every one aimed at std::hash in each table
// the set grows through on the way to count names.
const std::vector<std::string>& SiteNames(bool aimed, size_t count) {
  static std::map<std::pair<bool, size_t>, std::vector<std::string>> made;
  std::vector<std::string>& names = made[{aimed, count}];
  if (!names.empty()) return names;
  const std::string prefix = "/home/mallory/public_html/x";
  if (aimed) {
    int tableBits = 10;
    while ((size_t{1} << tableBits) < 2 * (count + 1)) ++tableBits;
    names = testing_support::CollidingPaths(count, tableBits, prefix);
  } else {
    for (size_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".php");
  }
  return names;
}

// Arguments: names (0 ordinary, 1 aimed at std::hash), hash (0 std::hash,
// 1 the keyed one), count. One iteration fills a new set.
void BM_PathSetInsert(benchmark::State& state) {
  const std::vector<std::string>& names = SiteNames(state.range(0) == 1, static_cast<size_t>(state.range(2)));
  const scanner::PathSet::Hash hash = state.range(1) == 1 ? scanner::KeyedHash : scanner::StdHash;
  uint64_t probes = 0;
  for (auto _ : state) {
    scanner::PathSet set(hash);
    for (const std::string& name : names) set.Insert(name);
    probes = set.Probes();
  }
  state.SetLabel(std::string(state.range(0) == 1 ? "aimed" : "ordinary") + " names, " +
                 (state.range(1) == 1 ? "keyed hash" : "std::hash"));
  state.counters["probes_per_name"] = static_cast<double>(probes) / static_cast<double>(names.size());
}
BENCHMARK(BM_PathSetInsert)
    ->ArgsProduct({{0, 1}, {0, 1}, {2000, 4000, 8000, 40000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
