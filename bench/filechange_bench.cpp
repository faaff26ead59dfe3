// The facility reader of the direct file change back-end against the floor of
// the work it must do: the reader (read of the "events" file, parse, unescape,
// hand-over to the consumer, acknowledgement through "flush") delivering
// 1,000,000 records, beside a reference loop that reads the same bytes the
// same way and only splits them at newlines and colons, and beside the
// reader's read and parse alone on one task (BM_ReadAndParse).
//
// The "events" file is a simulated facility's on tmpfs: 40,000 bytes of
// pending records, a full read each pass, so the reader never pauses. It is
// not trimmed after each flush, as the real facility would trim it: every
// pass reads the same records again, which keeps the facility's own work out
// of the figures.
//
// Reported: records per second of wall time, CPU time of the whole process
// per record (the comparison that counts on a shared machine), and
// allocations per record during the run. The consumer gives each batch back
// to the reader, whose events keep their paths' room: in the steady state a
// record allocates nothing, and what remains is per pass or at start.
//
// Run: build/bench/filechange_bench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "filechange/record_reader.h"

namespace {

std::atomic<uint64_t> allocations{0};

constexpr uint64_t kRecords = 1'000'000;
constexpr size_t kWindow = 40'000;

// A fresh facility directory, on tmpfs when /dev/shm is there, holding the
// pending records; removed at exit.
const std::string& facilityDir() {
  static const std::string dir = [] {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/velmo-fc-bench-XXXXXX"
                                                                    : "/tmp/velmo-fc-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    std::string records;
    for (uint64_t id = 1;; ++id) {
      std::string record = fmt::format("{}:12:{}:/home/customer{:04}/public_html/wp-content/uploads/2026/05/f-{:05}.php\n",
                                       id, 1000 + id % 37, id % 37, id);
      if (records.size() + record.size() > kWindow) break;
      records += record;
    }
    std::FILE* events = std::fopen((pattern + "/events").c_str(), "w");
    if (events == nullptr || std::fwrite(records.data(), 1, records.size(), events) != records.size()) {
      std::perror("events");
      std::exit(1);
    }
    std::fclose(events);
    return pattern + "/";
  }();
  // Registered once dir is made, so that it runs before dir is destroyed.
  static const int removal = std::atexit([] { std::filesystem::remove_all(dir); });
  (void)removal;
  return dir;
}

// CPU seconds of the whole process (every thread), so that the reader's own
// task counts and a busy machine's waits do not.
double processCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, uint64_t records, uint64_t allocated, double cpu) {
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["records/cpu_s"] = static_cast<double>(records) / cpu;
  state.counters["ns_cpu/record"] = cpu * 1e9 / static_cast<double>(records);
  state.counters["allocs/record"] = static_cast<double>(allocated) / static_cast<double>(records);
}

void BM_DirectReader(benchmark::State& state) {
  filechange::Host host;
  host.facilityDir = facilityDir();
  host.helperTool = facilityDir() + "no-helper-tool";
  uint64_t records = 0;
  uint64_t allocated = 0;
  const double cpuBefore = processCpu();
  for (auto _ : state) {
    const uint64_t before = allocations.load();
    common::Result<std::unique_ptr<filechange::RecordReader>> reader = filechange::NewRecordReader(std::chrono::milliseconds(100), host);
    if (!reader) {
      state.SkipWithError(reader.error().Message().c_str());
      return;
    }
    const common::Chan<std::vector<filechange::Record>> events = (*reader)->Events();
    uint64_t lengths = 0;
    uint64_t taken = 0;
    while (taken < kRecords) {
      std::optional<std::vector<filechange::Record>> batch = events.Recv();
      if (!batch) {
        state.SkipWithError("the reader ended early");
        return;
      }
      for (const filechange::Record& event : *batch) lengths += event.Path.size();
      taken += batch->size();
      (*reader)->Recycle(std::move(*batch));  // as the direct back-end gives every batch back
    }
    benchmark::DoNotOptimize(lengths);
    (void)(*reader)->Close();
    allocated += allocations.load() - before;
    records += taken;
  }
  report(state, records, allocated, processCpu() - cpuBefore);
}

// Reads the "events" file from its start again and again, as the reader
// does, handing each read's bytes to takeRecords (which gives how many
// records it took, at most the count asked for) until kRecords are taken
// per iteration; reports the figures.
template <class TakeRecords>
void timeReads(benchmark::State& state, TakeRecords takeRecords) {
  const std::string path = facilityDir() + "events";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open events");
    return;
  }
  static char buffer[filechange::kReadBufferSize];
  uint64_t records = 0;
  uint64_t allocated = 0;
  const double cpuBefore = processCpu();
  for (auto _ : state) {
    const uint64_t before = allocations.load();
    uint64_t taken = 0;
    while (taken < kRecords) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
      const std::optional<uint64_t> took =
          n > 0 ? takeRecords(std::string_view(buffer, static_cast<size_t>(n)), kRecords - taken) : std::nullopt;
      if (!took) {
        state.SkipWithError("read or parse events");
        ::close(fd);
        return;
      }
      taken += *took;
    }
    allocated += allocations.load() - before;
    records += taken;
  }
  ::close(fd);
  report(state, records, allocated, processCpu() - cpuBefore);
}

void BM_SplitReference(benchmark::State& state) {
  uint64_t fields = 0;
  timeReads(state, [&](std::string_view rest, uint64_t wanted) -> std::optional<uint64_t> {
    // Cut each record at its line end, then at its first three colons, as the parser does.
    uint64_t taken = 0;
    while (!rest.empty() && taken < wanted) {
      const size_t end = rest.find('\n');
      std::string_view record = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      for (int colon = 0; colon < 3; ++colon) {
        const size_t at = record.find(':');
        if (at == std::string_view::npos) break;
        fields += at;
        record.remove_prefix(at + 1);
      }
      fields += record.size();
      ++taken;
    }
    return taken;
  });
  benchmark::DoNotOptimize(fields);
}

// The reader's own work on one task: the same reads, parsed and unescaped
// into a reused list, with no hand-over and no acknowledgement. What
// BM_DirectReader costs beyond it is the per-pass hand-over to the consumer
// and the write of "flush".
void BM_ReadAndParse(benchmark::State& state) {
  std::vector<filechange::Record> events;
  std::vector<std::string_view> skipped;
  uint64_t lengths = 0;
  timeReads(state, [&](std::string_view bytes, uint64_t) -> std::optional<uint64_t> {
    if (!filechange::parseEvents(bytes, events, skipped)) return std::nullopt;
    for (const filechange::Record& event : events) lengths += event.Path.size();
    return events.size();
  });
  benchmark::DoNotOptimize(lengths);
}

BENCHMARK(BM_DirectReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Every allocation of the process is counted; the figures take the difference over a run.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
