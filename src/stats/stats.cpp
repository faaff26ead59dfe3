/*
 * Builds the daemon's periodic statistics report and sends it. StatsSender::Run waits on a ticker
 * and a stop channel; each tick sends a report for one full period, and on stop a last report
 * covers the time since the previous tick when that time is more than half a period. buildStats
 * pulls counters through the cleanup and scanner callbacks, reads CPU ticks and resident memory
 * from the process's proc files, and asks the allocator for heap use. ToJSON turns the result into
 * the wire object, and ConfigText fixes the configuration text once, at construction.
 */
#include "stats/stats.h"

#include <malloc.h>

#include <charconv>
#include <sstream>

#include "api/json.h"
#include "common/file.h"
#include "logging/logging.h"
#include "utils/os.h"

namespace stats {
namespace {

using Json = nlohmann::ordered_json;

// Whole seconds plus the remaining nanoseconds as a fraction.
double Seconds(std::chrono::nanoseconds duration) {
  const int64_t count = duration.count();
  // Converting whole seconds and the remainder separately keeps precision that one large count
  // converted to double would lose; 1500000000 ns gives 1 + 0.5.
  return static_cast<double>(count / 1000000000) + static_cast<double>(count % 1000000000) / 1e9;
}

// Bytes the allocator has handed out and not taken back: small blocks in
// every arena plus the blocks mapped on their own.
uint64_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

std::optional<uint64_t> Unsigned(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, text without leading digits, or an overflowing number gives nullopt; trailing text
  // after the digits is accepted, so "123kB" gives 123.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

struct CpuTicks {
  uint64_t user = 0;
  uint64_t system = 0;
};

// utime and stime, fields 14 and 15. Fields are counted after the command
// name, the last ")" of the line, since the name may hold blanks and ")".
common::Result<CpuTicks> ReadCpuTicks(const std::string& path) {
  common::Result<std::string> text = common::ReadFile(path);
  if (!text) return common::Fail(text.error());
  const size_t nameEnd = text->rfind(')');
  if (nameEnd == std::string::npos) return common::Fail(common::Errorf("{}: no command name", path));
  std::istringstream fields(text->substr(nameEnd + 1));
  std::vector<std::string> rest;  // from field 3 on
  // Reading stops after 13 tokens; rest[0] is field 3, so rest[11] is field 14 (utime) and
  // rest[12] is field 15 (stime).
  for (std::string field; fields >> field && rest.size() < 13;) rest.push_back(field);
  const std::optional<uint64_t> user = rest.size() == 13 ? Unsigned(rest[11]) : std::nullopt;
  const std::optional<uint64_t> system = rest.size() == 13 ? Unsigned(rest[12]) : std::nullopt;
  // A line with fewer than 15 fields fails instead of reporting zero.
  if (!user || !system) return common::Fail(common::Errorf("{}: no CPU times", path));
  return CpuTicks{*user, *system};
}

// The first number after the colon of the VmRSS line, in KiB; 0 without one
// (a process without memory of its own has none).
common::Result<uint64_t> ReadRSS(const std::string& path) {
  common::Result<std::string> text = common::ReadFile(path);
  if (!text) return common::Fail(text.error());
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream value(line.substr(6));
    std::string number;
    // From "VmRSS:\t  1234 kB" the first token, "1234", is taken, and the unit is ignored.
    value >> number;
    if (std::optional<uint64_t> kib = Unsigned(number)) return *kib;
    return common::Fail(common::Errorf("{}: bad VmRSS line", path));
  }
  return uint64_t{0};
}

}  // namespace

Json ToJSON(const Stats& stats) {
  Json json = Json::object();
  json["jobs_created"] = stats.JobsCreated;
  json["files_to_scan"] = stats.FilesToScan;
  json["files_filtered"] = stats.FilesFiltered;
  json["paths_to_scan_sample"] = Json::array();
  // The key is set to an empty array first, so an empty sample is sent as [] rather than null.
  for (const std::string& path : stats.PathsToScanSample) json["paths_to_scan_sample"].push_back(path);
  json["jobs_deleted"] = stats.JobsDeleted;
  json["files_not_scanned"] = stats.FilesNotScanned;
  json["queue_overflows"] = stats.QueueOverflows;
  json["directories_not_watched"] = stats.DirectoriesNotWatched;
  json["catch_ups"] = stats.CatchUps;
  json["running_time"] = stats.RunningTime;
  json["watcher_type"] = stats.WatcherType;
  json["rss"] = stats.RSS;
  json["heap_alloc"] = stats.HeapAlloc;
  json["period"] = stats.Period;
  json["purge_timestamp"] = stats.PurgeTimestamp;
  json["purge_duration"] = stats.PurgeDuration;
  json["version"] = stats.Version;
  json["config"] = stats.Config;
  json["user_cpu"] = stats.UserCPU;
  json["system_cpu"] = stats.SystemCPU;
  return json;
}

std::string ConfigText(const config::Config& config) {
  const Json json = {
      {"ScanRoot", config.ScanRoot},
      {"Cleanup", {{"Frequency", config.Cleanup.Frequency.count()}, {"AgeCutoff", config.Cleanup.AgeCutoff.count()}}},
      {"Statistics",
       {{"ReportPeriod", config.Statistics.ReportPeriod.count()},
        {"PathsSamplingRate", config.Statistics.PathsSamplingRate},
        {"PathsSamplingMax", config.Statistics.PathsSamplingMax}}},
      {"CatchUp", {{"MaxDowntime", config.CatchUp.MaxDowntime.count()}}},
  };
  common::Result<std::string> text = api::EncodeJSON(json);
  // An encoding failure yields an empty config text and no error.
  return text ? std::move(*text) : std::string();
}

StatsSender::StatsSender(StatsSenderOptions options, SenderHost host)
    : Version(std::move(options.Version)),
      Config(ConfigText(options.Config)),
      StartTime(host.now()),
      WatcherAPIFn(std::move(options.WatcherAPIFn)),
      Period(options.Period),
      clocksPerSec_(utils::ClkTck(host.run)),
      cleanupFn_(std::move(options.CleanupFn)),
      scannerFn_(std::move(options.ScannerFn)),
      sendFn_(std::move(options.SendFn)),
      host_(std::move(host)) {}

StatsSender NewStatsSender(StatsSenderOptions options, SenderHost host) {
  return StatsSender(std::move(options), std::move(host));
}

void StatsSender::Run(const common::Chan<common::Unit>& stop) {
  common::Ticker ticker(Period);
  // Refreshed at each tick, so at stop elapsed covers only the time since the last report.
  common::Clock::time_point lastReport = host_.now();
  bool stopping = false;
  common::Select select;
  select.Recv(stop, [&](std::optional<common::Unit>) { stopping = true; })
      .Tick(ticker, [&] {
        lastReport = host_.now();
        send(Period);
      });
  while (!stopping) select.Wait();
  const std::chrono::nanoseconds elapsed = host_.now() - lastReport;
  // With a 60 s period, a stop 20 s after a tick sends nothing, while a stop 40 s after a tick
  // sends a report whose period is 40 s.
  if (elapsed > Period / 2) send(elapsed);
}

void StatsSender::send(std::chrono::nanoseconds period) {
  const Stats stats = buildStats(period);
  // A failed send is only logged and is not retried.
  if (common::Status sent = sendFn_(stats); !sent) logging::Errorf("failed to send stats: {}", sent.error());
}

Stats StatsSender::buildStats(std::chrono::nanoseconds period) {
  const quarvel::CleanupStats cleanup = cleanupFn_();
  scanner::ScannerStats scanned = scannerFn_();
  Stats stats;
  stats.HeapAlloc = HeapInUse();

  const std::string processDir = host_.files.procDir + "/" + std::to_string(host_.files.pid);
  CpuTicks ticks;
  // If the stat file cannot be read, ticks stay zero, so both CPU figures report 0.
  if (common::Result<CpuTicks> read = ReadCpuTicks(processDir + "/stat")) {
    ticks = *read;
  } else {
    logging::Errorf("failed to read process {} stat: {}", host_.files.pid, read.error());
  }
  if (common::Result<uint64_t> rss = ReadRSS(processDir + "/status")) {
    // If the status file cannot be read, RSS keeps its default value.
    stats.RSS = *rss;
  } else {
    logging::Errorf("failed to read process {} status: {}", host_.files.pid, rss.error());
  }

  stats.JobsCreated = scanned.JobsCreated;
  stats.FilesToScan = scanned.FilesToScan;
  stats.FilesFiltered = scanned.FilesFiltered;
  stats.PathsToScanSample = std::move(scanned.PathsToScanSample);
  stats.JobsDeleted = cleanup.JobsDeleted;
  stats.FilesNotScanned = cleanup.FilesNotScanned;
  stats.QueueOverflows = scanned.QueueOverflows;
  stats.DirectoriesNotWatched = scanned.DirectoriesNotWatched;
  stats.CatchUps = scanned.CatchUps;
  stats.RunningTime = Seconds(host_.now() - StartTime);
  stats.WatcherType = std::string(watcher::APIName(WatcherAPIFn()));
  stats.Period = Seconds(period);
  // Whole seconds, rounded down; when no cleanup has started, kZeroTimeUnix is used instead.
  stats.PurgeTimestamp =
      cleanup.StartTime ? std::chrono::floor<std::chrono::seconds>(cleanup.StartTime->time_since_epoch()).count()
                        : kZeroTimeUnix;
  stats.PurgeDuration = Seconds(cleanup.Duration);
  stats.Version = Version;
  stats.Config = Config;
  // A rate of 0 would make the figures infinite, which JSON cannot carry.
  if (clocksPerSec_ > 0) {
    stats.UserCPU = static_cast<double>(ticks.user) / static_cast<double>(clocksPerSec_);
    stats.SystemCPU = static_cast<double>(ticks.system) / static_cast<double>(clocksPerSec_);
  }
  return stats;
}

}  // namespace stats
