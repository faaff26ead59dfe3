// Writing notify jobs against the floor set by the system calls alone: the job
// writer (encoding, temporary file, rename) beside a bare loop of open, write,
// rename and close that writes the same bytes, for jobs of 1 and of 100 paths.
// Both write into a directory on tmpfs, overwriting one job name each, as the
// file system's cost, not the directory's growth, is what is compared.
//
// Run: build/bench/quarvel_bench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "quarvel/job.h"

namespace {

// A fresh directory, on tmpfs when /dev/shm is there, removed at exit.
const std::string& benchDir() {
  static const std::string dir = [] {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/velmo-bench-XXXXXX"
                                                                    : "/tmp/velmo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return pattern;
  }();
  return dir;
}

// Paths as the realtime scanner flushes them from a shared web host.
std::vector<std::string> jobPaths(int count) {
  std::vector<std::string> paths;
  for (int k = 0; k < count; ++k) {
    paths.push_back(fmt::format("/home/customer{:04}/public_html/wp-content/uploads/2024/05/upload-{:05}.php", k % 37, k));
  }
  return paths;
}

void BM_CreateJob(benchmark::State& state) {
  const std::vector<std::string> paths = jobPaths(static_cast<int>(state.range(0)));
  const std::string name = fmt::format("job-writer-{}.notify_job", state.range(0));
  for (auto _ : state) {
    common::Status created = quarvel::createJob(paths, name, benchDir());
    if (!created) state.SkipWithError(created.error().Message().c_str());
  }
}

void BM_SyscallFloor(benchmark::State& state) {
  const std::vector<std::string> paths = jobPaths(static_cast<int>(state.range(0)));
  const std::string content = quarvel::Job{paths}.MarshalJSON() + "\n";
  const std::string finalPath = fmt::format("{}/syscall-floor-{}.notify_job", benchDir(), state.range(0));
  const std::string tempPath = finalPath + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
      state.SkipWithError("system call failed");
    }
    ::close(fd);
  }
}

// Side by side: writer then floor, for each size.
BENCHMARK(BM_CreateJob)->Arg(1);
BENCHMARK(BM_SyscallFloor)->Arg(1);
BENCHMARK(BM_CreateJob)->Arg(100);
BENCHMARK(BM_SyscallFloor)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(benchDir(), ignored);
  return 0;
}
