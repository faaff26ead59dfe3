// A statistics report while the correlation service does not answer must not
// delay the scanner: its one-second flushes go on during the whole blocked
// delivery (two 30 s time-outs and the 5 s pause, about 65 s).
//
//   build/bench/reporting_bench
//
// The service is a loopback socket that takes connections and never answers.
// A file is touched every 100 ms, so every flush has a path to write. The
// counters give the delivery's length, the flushes during it and the longest
// gap between two of them (about 1 s when nothing waits on the report).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/correlation.h"
#include "common/channel.h"
#include "common/fd.h"
#include "quarvel/job.h"
#include "scanner/prefilter.h"
#include "scanner/realtime_scanner.h"
#include "stats/stats.h"

namespace {

using namespace std::chrono_literals;

// Listens on the loopback and never accepts: connections complete in the
// kernel's backlog and their requests are never read.
class SilentService {
 public:
  SilentService() {
    socket_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    (void)::listen(socket_.Get(), 16);
    socklen_t size = sizeof address;
    ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  const std::string& URL() const { return url_; }

 private:
  common::Fd socket_;
  std::string url_;
};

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
  common::Chan<watcher::FileEvent> events_;
  common::Chan<common::Error> errors_;
};

void BM_FlushesDuringABlockedReport(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string root = std::string(tmp != nullptr ? tmp : "/dev/shm") + "/velmo-reporting-bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/base");
  std::filesystem::create_directories(root + "/jobs");
  const std::string file = root + "/base/index.php";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    (void)!::chown(file.c_str(), 1000, 1000);
  }

  common::Chan<watcher::FileEvent> feed;
  std::mutex flushMutex;
  std::vector<common::Clock::time_point> flushes;
  scanner::ChainBuilder chain = [&](watcher::API api, std::shared_ptr<const watcher::Config>, const std::string*) {
    scanner::WatcherChain c;
    c.Add(api, [&]() -> common::Result<std::unique_ptr<watcher::Watcher>> {
      auto w = std::make_unique<FeedWatcher>();
      feed = w->Events();
      return std::unique_ptr<watcher::Watcher>(std::move(w));
    });
    return common::Result<scanner::WatcherChain>(std::move(c));
  };
  std::atomic<uint64_t> sequence{0};
  scanner::Handoff handoff{
      [&](std::span<const std::string> paths) {
        return quarvel::createJob(paths, "job-" + std::to_string(sequence++) + ".notify_job", root + "/jobs");
      },
      [&] {
        std::lock_guard lock(flushMutex);
        flushes.push_back(common::Clock::now());
        return common::Status{};
      }};
  scanner::RealtimeScanner scanner(std::make_shared<scanner::Prefilter>(std::vector<std::string>{root + "/base"}),
                                   scanner::ScannerConfig{}, chain, handoff);
  scanner.SetPathsSampling({2000, 100});
  if (!scanner.Start(watcher::API::Inotify)) {
    state.SkipWithError("scanner did not start");
    return;
  }

  SilentService service;
  api::CorrelationAPI correlation = api::BuildCorrelationAPI(service.URL(), 30s);
  stats::StatsSender sender = stats::NewStatsSender({
      .Version = "bench",
      .Config = config::Config{},
      .WatcherAPIFn = [&] { return scanner.API(); },
      .Period = 3h,
      .CleanupFn = [] { return quarvel::CleanupStats{}; },
      .ScannerFn = [&] { return scanner.Stats(); },
      .SendFn = [&](const stats::Stats& report) { return correlation.Send("REALTIME_AV_STATS", stats::ToJSON(report)); },
  });

  for (auto _ : state) {
    common::Chan<common::Unit> sent;
    std::jthread feeder([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        (void)feed.Send(watcher::FileEvent{file, {}, {}, {}});
        std::this_thread::sleep_for(100ms);  // the pace of a busy site's writes
      }
    });
    const common::Clock::time_point start = common::Clock::now();
    std::jthread reporter([&] {
      sender.send(3h);
      sent.Close();
    });
    (void)sent.Recv();
    const common::Clock::time_point end = common::Clock::now();
    feeder.request_stop();
    feeder.join();

    std::lock_guard lock(flushMutex);
    std::vector<common::Clock::time_point> during;
    std::copy_if(flushes.begin(), flushes.end(), std::back_inserter(during),
                 [&](common::Clock::time_point t) { return t >= start && t <= end; });
    double longestGap = 0;
    for (size_t i = 1; i < during.size(); ++i) {
      longestGap = std::max(longestGap, std::chrono::duration<double>(during[i] - during[i - 1]).count());
    }
    state.counters["send_s"] = std::chrono::duration<double>(end - start).count();
    state.counters["flushes"] = static_cast<double>(during.size());
    state.counters["longest_gap_s"] = longestGap;
  }
  scanner.Stop();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FlushesDuringABlockedReport)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
