// The realtime scanner: owns the current back-end, runs one event task that
// filters its FileEvents, collects the surviving paths in a set, and once a
// second writes them as notify jobs for the resident scanner. The paths of a
// job the job directory refuses (full, missing) wait in a bounded backlog
// that the next flushes write first.
//
// The event task runs from before the back-end's Start, so that a file
// written during a long first walk reaches a job within one flush. Once the
// paths before a back-end's seen mark are in jobs, the mark is kept as the
// watch stamp (every few seconds and at the end of a worker): the first walk
// of the next start reports what changed after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/wall_time.h"
#include "inspection/inspection.h"
#include "scanner/chain.h"
#include "scanner/explain.h"
#include "scanner/path_set.h"
#include "scanner/prefilter.h"
#include "scanner/scanner_config.h"
#include "watcher/watcher.h"

namespace scanner {

// Most paths kept from refused notify jobs; past it the oldest are dropped,
// so a job directory that refuses jobs for hours cannot use up the memory.
inline constexpr size_t kJobBacklogLimit = 100000;

struct ScannerStats {
  uint32_t JobsCreated = 0;
  uint32_t FilesToScan = 0;
  uint32_t FilesFiltered = 0;  // no status, root-owned or owner unknown, rejected by the prefilter
  std::vector<std::string> PathsToScanSample;
  uint32_t QueueOverflows = 0;
  uint32_t DirectoriesNotWatched = 0;  // left unwatched for want of watches (inotify), each counted once
  uint32_t CatchUps = 0;               // catch-up walks begun after queue overflows
};

// What the scanner has handed on since the daemon started; never reset.
struct ScannerTotals {
  uint64_t FilesSubmitted = 0;  // paths written into notify jobs
  uint64_t JobsWritten = 0;
  uint64_t QueueOverflows = 0;
  uint64_t FilesFiltered = 0;          // as ScannerStats counts them
  uint64_t CatchUps = 0;               // catch-up walks begun
  uint64_t DirectoriesNotWatched = 0;  // each counted once
  std::optional<std::chrono::system_clock::time_point> LastJob;
};

// What the scanner is doing now, for the daemon's status.
struct ScannerActivity {
  enum class Phase { Stopped, Starting, Running };
  Phase phase = Phase::Stopped;
  watcher::API api = watcher::API::Inotify;  // the back-end being started (after a fallback, the next) or in use
  uint64_t watched = 0;                      // what it watches now: directories, or mounts for fanotify
  common::Clock::time_point startBegan{};    // of the start under way, or of the last one
  uint64_t starts = 0;                       // successful starts so far
  common::Clock::duration lastStartTook{};   // the last successful start, its first walk or marking included
  uint64_t watchedAtStart = 0;               // what that start watched once it was done
  bool catchingUp = false;                   // a catch-up walk after a queue overflow is under way
  ScannerTotals totals;
};

// The statistics settings the scanner takes from the daemon configuration.
struct PathsSampling {
  int64_t rate = 0;  // one path in this many is sampled; at least 1 once a flush runs
  int64_t max = 0;   // most paths sampled between two Stats calls
};

// Where the scanner hands its paths: notify jobs and the resident scanner's
// notification (quarvel by default; tests record them instead).
struct Handoff {
  std::function<common::Status(std::span<const std::string>)> createJob;
  std::function<common::Status()> notify;
};
Handoff QuarvelHandoff();

// What the scanner manager drives.
class StartStopper {
 public:
  virtual ~StartStopper() = default;
  virtual common::Result<watcher::API> Start(watcher::API api) = 0;
  virtual void Stop() = 0;
};

class RealtimeScanner : public StartStopper {
 public:
  RealtimeScanner(std::shared_ptr<Prefilter> prefilter, ScannerConfig cfg,
                  ChainBuilder buildChain = BuildWatcherChain, Handoff handoff = QuarvelHandoff());
  ~RealtimeScanner() override;
  RealtimeScanner(const RealtimeScanner&) = delete;
  RealtimeScanner& operator=(const RealtimeScanner&) = delete;

  // Starts with the requested back-end and gives the one in use (the fallback
  // chain may have fallen back). On a running scanner: the current one, no change.
  common::Result<watcher::API> Start(watcher::API api) override;
  // Stops the worker and waits for it; returns at once when not running.
  void Stop() override;

  watcher::API API() const;
  // A snapshot of the counters, which are reset.
  ScannerStats Stats();
  // Safe from any task, also while Start walks.
  ScannerActivity Activity() const;
  // Whether path would be submitted now, and the rule that decides.
  Explanation Explain(const std::string& path) const;
  // Before the first Start only (no lock).
  void SetPathsSampling(const PathsSampling& sampling);
  void SetScanRoot(std::string scanRoot) { scanRoot_ = std::move(scanRoot); }
  // Before the first Start only (no lock): most paths kept from refused jobs.
  void SetJobBacklogLimit(size_t paths) { backlogLimit_ = paths; }
  // Before the first Start only (no lock): where the watch stamp is kept
  // (none: no stamp is read or written, and each start's first walk reports
  // the files changed since that start), and the longest downtime still
  // caught up from it.
  void SetWatchStamp(std::string path, std::chrono::nanoseconds maxDowntime) {
    stampPath_ = std::move(path);
    maxDowntime_ = maxDowntime;
  }

 private:
  // The worker of one back-end, begun before its Start; endWorker waits for
  // it to end, which it does once the back-end's channels are closed.
  void startWorker(watcher::Watcher& watcher);
  void endWorker();
  void work(common::Chan<common::Unit> done, common::Chan<common::Error> errors,
            common::Chan<watcher::FileEvent> events);
  void handleEvent(watcher::FileEvent event);
  void handleError(const common::Error& err);
  void flush();
  static std::vector<std::string_view> withBacklogFirst(const std::vector<std::string>& waiting,
                                                        std::vector<std::string_view> fresh);
  void keepForNextFlush(std::span<const std::string> refused, std::span<const std::string_view> untried);
  // After a flush: every path received before the mark seen has gone into a
  // job unless the backlog holds some; the stamp is written every
  // kStampPeriod, and at once when final.
  void handedOn(std::optional<common::WallTime> seen, bool final);
  // At a tick: gives the heap's free memory back to the system after a burst.
  void returnMemoryAfterABurst();
  void countFiltered();
  void setPhase(ScannerActivity::Phase phase);

  int64_t pathsRate_ = 0;
  int64_t pathsSamplingRate_ = 0;
  int64_t pathsSamplingMax_ = 0;
  bool logOverflow_ = false;
  PathSet paths_;
  // Paths of the jobs the job directory refused, oldest first; like paths_,
  // kept across stops and starts.
  std::vector<std::string> backlog_;
  size_t backlogLimit_ = kJobBacklogLimit;
  std::string scanRoot_;
  std::shared_ptr<Prefilter> prefilter_;
  ScannerConfig cfg_;
  ChainBuilder buildChain_;
  Handoff handoff_;
  // The flush's check of each collected path; the event task's only.
  std::unique_ptr<inspection::Inspector> pathChecker_;
  std::unique_ptr<watcher::Watcher> watcher_;

  // The watch stamp; the event task's only but for the settings.
  static constexpr std::chrono::seconds kStampPeriod{5};
  std::string stampPath_;
  std::chrono::nanoseconds maxDowntime_{std::chrono::hours(24)};
  std::optional<common::WallTime> seenBefore_;  // the latest mark received
  std::optional<common::WallTime> handedOnBefore_;  // the latest whose paths are all in jobs
  std::optional<common::WallTime> stampWritten_;
  common::Clock::time_point stampWrittenAt_{};
  bool stampFailureLogged_ = false;

  // Events handled, for returnMemoryAfterABurst; the event task's only.
  static constexpr uint64_t kBurstEvents = 16384;
  static constexpr std::chrono::seconds kTrimPeriod{5};
  uint64_t eventsThisTick_ = 0;
  uint64_t eventsSinceTrim_ = 0;
  common::Clock::time_point trimmedAt_{};

  mutable std::mutex m_;  // guards stats_, totals_ and the progress counts taken
  ScannerStats stats_;
  ScannerTotals totals_;
  uint64_t catchUpsTaken_ = 0;   // of progress_'s, into stats_
  uint64_t unwatchedTaken_ = 0;
  mutable std::shared_mutex apiMutex_;  // guards api_ and the start's record below
  watcher::API api_ = watcher::API::Inotify;
  ScannerActivity::Phase phase_ = ScannerActivity::Phase::Stopped;
  common::Clock::time_point startBegan_{};
  uint64_t starts_ = 0;
  common::Clock::duration lastStartTook_{};
  uint64_t watchedAtStart_ = 0;
  // Followed by every back-end the scanner starts.
  const std::shared_ptr<watcher::WatchProgress> progress_ = std::make_shared<watcher::WatchProgress>();

  // Taking the slot marks the scanner started.
  common::Chan<common::Unit> running_{1};
  common::Chan<common::Unit> workerDone_;  // closed by the worker as its last act
  std::jthread worker_;
};

}  // namespace scanner
