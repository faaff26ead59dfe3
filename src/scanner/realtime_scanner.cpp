#include "scanner/realtime_scanner.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/ranges.h>

#include "kernmon/kernmon.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "quarvel/job.h"
#include "scanner/watch_stamp.h"
#include "utils/files.h"
#include "watcher/inotify_watcher.h"

namespace scanner {
namespace {

constexpr size_t kPathsPerJob = 100;

// Go's rendering of a nil error in a "%s" verb, as the trace lines show it.
constexpr std::string_view kNoError = "<nil>";

// Whether a collected path may still go to the resident scanner, by the
// status of the name itself (a final link not followed): a regular file that
// root does not own. Between its event and the flush a user may have put
// something else under the name (a link to another user's file, which the
// resident scanner would read as root, a FIFO, a device, a directory), and
// root-owned files are never submitted.
bool StillSubmittable(const inspection::PathStatus& path) {
  if (path.Error != 0 || !S_ISREG(path.Status.st_mode)) return false;
  common::Result<bool> root = utils::IsRootOwnedS(&path.Status);
  return root && !*root;
}

std::unique_ptr<inspection::Inspector> NewPathChecker() {
  return inspection::NewInspector(0, [](inspection::Request request, int error) {
    logging::Infof("scanner: the kernel refused io_uring's {} request ({}); collected paths are checked by plain "
                   "system calls",
                   inspection::RequestName(request), common::ErrnoText(error));
  });
}

}  // namespace

Handoff QuarvelHandoff() {
  return Handoff{quarvel::CreateNotifyJob, [] { return quarvel::Notify(); }};
}

RealtimeScanner::RealtimeScanner(std::shared_ptr<Prefilter> prefilter, ScannerConfig cfg, ChainBuilder buildChain,
                                 Handoff handoff)
    : prefilter_(std::move(prefilter)),
      cfg_(std::move(cfg)),
      buildChain_(std::move(buildChain)),
      handoff_(std::move(handoff)),
      pathChecker_(NewPathChecker()) {}

RealtimeScanner::~RealtimeScanner() { Stop(); }

common::Result<watcher::API> RealtimeScanner::Start(watcher::API api) {
  common::Unit slot;
  bool took = false;
  common::Select().Send(running_, slot, [&](bool sent) { took = sent; }).Default([] {}).Wait();
  if (!took) return API();
  progress_->Begin(api);  // the chain's first link; a fallback begins its own
  setPhase(ScannerActivity::Phase::Starting);
  // A failed start gives the slot back, so that a later Start may try again.
  auto release = [&] {
    setPhase(ScannerActivity::Phase::Stopped);
    (void)running_.Recv();
  };

  common::Result<std::shared_ptr<const watcher::Config>> config = prepareWatcherConfig(cfg_);
  if (!config) {
    release();
    return common::Fail(config.error());
  }
  common::Result<WatcherChain> chain = buildChain_(api, *config, &scanRoot_);
  if (!chain) {
    release();
    return common::Fail(chain.error());
  }
  const common::WallTime now = common::WallClock::now();
  ChangesToReport changes{now, "the first walk reports the files changed since this start"};
  if (!stampPath_.empty()) {
    changes = ChangesSinceStamp(ReadWatchStamp(stampPath_), now, maxDowntime_);
    logging::Info(changes.why);
  }
  const StartHooks hooks{.created =
                             [&](watcher::Watcher& started) {
                               started.ReportChangesSince(changes.since);
                               startWorker(started);
                             },
                         .failed = [&] { endWorker(); }};
  ChainOutcome outcome = chain->Init(progress_, hooks);
  watcher_ = std::move(outcome.watcher);
  if (!watcher_) {
    release();
    const common::Error& err = *outcome.error;
    // A refused raise of the watch limit is expected on locked-down hosts: not reported.
    const bool limitRefused = common::As<watcher::MaxUserWatchesError>(err) != nullptr &&
                              (common::IsErrno(err, EACCES) || common::IsErrno(err, EPERM));
    if (limitRefused) return common::Fail(err);
    return common::Fail(logging::CaptureErrorf("{}", err));
  }
  {
    std::unique_lock lock(apiMutex_);
    api_ = outcome.api;
    phase_ = ScannerActivity::Phase::Running;
    ++starts_;
    lastStartTook_ = common::Clock::now() - startBegan_;
    watchedAtStart_ = progress_->Watched();
  }
  logging::Infof("using {} watcher", watcher::APIName(outcome.api));
  return outcome.api;
}

void RealtimeScanner::startWorker(watcher::Watcher& watcher) {
  workerDone_ = common::Chan<common::Unit>();
  worker_ = std::jthread([this, done = workerDone_, errors = watcher.Errors(), events = watcher.Events()] {
    logging::RunTask([&] { work(done, errors, events); });
  });
}

void RealtimeScanner::endWorker() {
  (void)workerDone_.Recv();
  worker_.join();
}

void RealtimeScanner::Stop() {
  bool started = false;
  common::Select().Recv(running_, [&](std::optional<common::Unit> slot) { started = slot.has_value(); })
      .Default([] {})
      .Wait();
  if (!started) return;
  if (common::Status closed = watcher_->Close(); !closed) {
    logging::Errorf("failed to close watcher: {}", closed.error());
  }
  endWorker();
  setPhase(ScannerActivity::Phase::Stopped);
}

void RealtimeScanner::setPhase(ScannerActivity::Phase phase) {
  std::unique_lock lock(apiMutex_);
  phase_ = phase;
  if (phase == ScannerActivity::Phase::Starting) startBegan_ = common::Clock::now();
}

ScannerActivity RealtimeScanner::Activity() const {
  ScannerActivity activity;
  {
    std::shared_lock lock(apiMutex_);
    activity.phase = phase_;
    activity.api = phase_ == ScannerActivity::Phase::Starting ? progress_->Backend() : api_;
    activity.startBegan = startBegan_;
    activity.starts = starts_;
    activity.lastStartTook = lastStartTook_;
    activity.watchedAtStart = watchedAtStart_;
  }
  activity.watched = progress_->Watched();
  activity.catchingUp = progress_->CatchingUp();
  {
    std::lock_guard lock(m_);
    activity.totals = totals_;
  }
  activity.totals.CatchUps = progress_->CatchUps();
  activity.totals.DirectoriesNotWatched = progress_->Unwatched();
  return activity;
}

Explanation RealtimeScanner::Explain(const std::string& path) const {
  {
    std::shared_lock lock(apiMutex_);
    if (phase_ == ScannerActivity::Phase::Stopped) return {false, "scanning is off"};
  }
  common::Result<std::shared_ptr<const watcher::Config>> lists = prepareWatcherConfig(cfg_);
  if (!lists) return {false, fmt::format("the path lists do not compile: {}", lists.error())};
  return scanner::Explain(**lists, *prefilter_, path);
}

watcher::API RealtimeScanner::API() const {
  std::shared_lock lock(apiMutex_);
  return api_;
}

ScannerStats RealtimeScanner::Stats() {
  ScannerStats copy;
  {
    std::lock_guard lock(m_);
    copy = std::exchange(stats_, ScannerStats{});
    const uint64_t catchUps = progress_->CatchUps();
    const uint64_t unwatched = progress_->Unwatched();
    copy.CatchUps = static_cast<uint32_t>(catchUps - std::exchange(catchUpsTaken_, catchUps));
    copy.DirectoriesNotWatched = static_cast<uint32_t>(unwatched - std::exchange(unwatchedTaken_, unwatched));
  }
  logging::Tracef("pathScanSamples of next stats: {}", fmt::join(copy.PathsToScanSample, ","));
  return copy;
}

void RealtimeScanner::SetPathsSampling(const PathsSampling& sampling) {
  pathsSamplingRate_ = sampling.rate;
  pathsSamplingMax_ = sampling.max;
}

void RealtimeScanner::work(common::Chan<common::Unit> done, common::Chan<common::Error> errors,
                           common::Chan<watcher::FileEvent> events) {
  common::CloseOnExit closeDone(done);
  common::Ticker ticker(std::chrono::seconds(1));
  logging::Tracef("notify events loop started");
  common::Select select;
  select
      .Recv(errors,
            [&](std::optional<common::Error> err) {
              if (!err) {
                errors = common::Chan<common::Error>::Nil();
                return;
              }
              handleError(*err);
            })
      .Recv(events,
            [&](std::optional<watcher::FileEvent> event) {
              if (!event) {
                events = common::Chan<watcher::FileEvent>::Nil();
                return;
              }
              handleEvent(std::move(*event));
            })
      .Tick(ticker, [&] {
        const std::optional<common::WallTime> seen = seenBefore_;
        if (!paths_.empty() || !backlog_.empty()) flush();
        handedOn(seen, false);
        returnMemoryAfterABurst();
      });
  while (!errors.IsNil() || !events.IsNil()) select.Wait();
  // The back-end has stopped: what it sent goes out now, not at some later start.
  const std::optional<common::WallTime> seen = seenBefore_;
  if (!paths_.empty() || !backlog_.empty()) flush();
  handedOn(seen, true);
}

void RealtimeScanner::returnMemoryAfterABurst() {
  // What a burst took all along the way (a reader's backlog, its
  // inspections, the paths collected) is freed once it has gone by, but the
  // allocator keeps such memory unless asked, and the daemon would stay at
  // its peak size after every flood. Asked once the burst has passed, or
  // every few seconds while it lasts.
  const uint64_t events = std::exchange(eventsThisTick_, 0);
  eventsSinceTrim_ += events;
  if (eventsSinceTrim_ < kBurstEvents) return;
  const common::Clock::time_point now = common::Clock::now();
  if (events >= kBurstEvents / 16 && now - trimmedAt_ < kTrimPeriod) return;
  ::malloc_trim(0);
  eventsSinceTrim_ = 0;
  trimmedAt_ = now;
}

void RealtimeScanner::handedOn(std::optional<common::WallTime> seen, bool final) {
  if (seen && backlog_.empty() && (!handedOnBefore_ || *handedOnBefore_ < *seen)) handedOnBefore_ = seen;
  if (stampPath_.empty() || !handedOnBefore_ || handedOnBefore_ == stampWritten_) return;
  const common::Clock::time_point now = common::Clock::now();
  if (!final && stampWritten_ && now - stampWrittenAt_ < kStampPeriod) return;
  if (common::Status written = WriteWatchStamp(*handedOnBefore_, stampPath_); !written) {
    if (!std::exchange(stampFailureLogged_, true)) {
      logging::Errorf("failed to keep the stamp of the last moment watched: {}", written.error());
    }
    return;
  }
  stampFailureLogged_ = false;
  stampWritten_ = handedOnBefore_;
  stampWrittenAt_ = now;
}

void RealtimeScanner::handleError(const common::Error& err) {
  if (common::Is(err, kernmon::ErrEventOverflow)) {
    logging::Errorf("*notify queue overflow: {}", err);
    std::lock_guard lock(m_);
    ++stats_.QueueOverflows;
    ++totals_.QueueOverflows;
    return;
  }
  logging::Error(err.Message());
}

void RealtimeScanner::countFiltered() {
  std::lock_guard lock(m_);
  ++stats_.FilesFiltered;
  ++totals_.FilesFiltered;
}

void RealtimeScanner::handleEvent(watcher::FileEvent event) {
  ++eventsThisTick_;
  if (event.IsSeenMark()) {
    if (!seenBefore_ || *seenBefore_ < *event.SeenBefore) seenBefore_ = event.SeenBefore;
    return;
  }
  if (!event.FileInfo) {
    struct stat status {};
    if (::stat(event.Path.c_str(), &status) != 0) {
      const common::Error err = common::PathError("stat", event.Path, errno);
      logging::Tracef("scanner event {} ignored: file info nil {} or error {}", event.Path, true, err);
      countFiltered();
      return;
    }
    event.FileInfo = watcher::MakeFileInfo(status);
  }
  common::Result<bool> root = utils::IsRootOwnedS(&event.FileInfo->Stat);
  if (!root || *root) {
    logging::Tracef("scanner event {} ignored: root {} or error {}", event.Path, root.value_or(false),
                    root ? std::string(kNoError) : root.error().Message());
    countFiltered();
    return;
  }
  if (prefilter_->Match(event)) {
    logging::Tracef("scanner event {}", event.Path);
    paths_.Insert(event.Path);
  } else {
    logging::Tracef("scanner event {} rejected by prefilter", event.Path);
    countFiltered();
  }
}

void RealtimeScanner::flush() {
  std::vector<std::string_view> list = paths_.Paths();
  for (const std::string_view path : list) {
    pathsRate_ = (pathsRate_ + 1) % std::max<int64_t>(pathsSamplingRate_, 1);
    if (pathsRate_ != 0) continue;
    bool sampled;
    {
      std::lock_guard lock(m_);
      sampled = static_cast<int64_t>(stats_.PathsToScanSample.size()) < pathsSamplingMax_;
      if (sampled) stats_.PathsToScanSample.emplace_back(path);
    }
    if (sampled) {
      logOverflow_ = true;
    } else if (logOverflow_) {
      logOverflow_ = false;
      (void)logging::CaptureErrorf("scan paths sampling overflow, max {}", pathsSamplingMax_);
    }
  }
  // The backlog's text, which list may point into, lasts until the flush is done.
  const std::vector<std::string> waiting = std::exchange(backlog_, {});
  if (!waiting.empty()) list = withBacklogFirst(waiting, std::move(list));

  // Each path is checked just before its piece is written, so a refused
  // piece costs the checks of one piece only, however long the backlog. The
  // paths that may fill the piece's room are checked together. The piece's
  // texts keep their room from one piece to the next.
  std::vector<std::string> piece(kPathsPerJob);
  std::array<const char*, kPathsPerJob> names{};
  std::array<inspection::PathStatus, kPathsPerJob> statuses{};
  for (size_t next = 0; next < list.size();) {
    size_t count = 0;
    while (next < list.size() && count < kPathsPerJob) {
      const size_t asked = std::min(kPathsPerJob - count, list.size() - next);
      for (size_t i = 0; i < asked; ++i) {
        piece[count + i].assign(list[next + i]);
        names[i] = piece[count + i].c_str();
      }
      pathChecker_->StatusOfPaths(std::span(names.data(), asked), std::span(statuses.data(), asked));
      const size_t checked = count;
      for (size_t i = 0; i < asked; ++i) {
        if (!StillSubmittable(statuses[i])) continue;
        if (count != checked + i) piece[count].swap(piece[checked + i]);
        ++count;
      }
      next += asked;
    }
    if (count == 0) break;
    const std::span<const std::string> job(piece.data(), count);
    if (common::Status created = handoff_.createJob(job); !created) {
      // A refusal is the job directory's (full, missing, read-only): the
      // pieces after it would fail the same way, one error line each. This
      // piece and the rest wait for the next flush.
      logging::Errorf("failed to create quarvel notify job: {}", created.error());
      keepForNextFlush(job, std::span(list).subspan(next));
      break;
    }
    logging::Tracef("{} events flushed to quarvel: [{}]", job.size(), fmt::join(job, " "));
    const auto written = std::chrono::system_clock::now();
    std::lock_guard lock(m_);
    ++stats_.JobsCreated;
    stats_.FilesToScan += static_cast<uint32_t>(job.size());
    ++totals_.JobsWritten;
    totals_.FilesSubmitted += job.size();
    totals_.LastJob = written;
  }
  paths_.Clear();
  if (common::Status notified = handoff_.notify(); !notified) {
    logging::Errorf("failed to notify quarvel: {}", notified.error());
  }
}

// The backlog's paths, oldest first, then the freshly collected ones that
// are not among them (a path changed again while it waited is one entry).
std::vector<std::string_view> RealtimeScanner::withBacklogFirst(const std::vector<std::string>& waiting,
                                                                std::vector<std::string_view> fresh) {
  {
    const std::unordered_set<std::string_view> seen(waiting.begin(), waiting.end());
    std::erase_if(fresh, [&](std::string_view path) { return seen.contains(path); });
  }
  std::vector<std::string_view> list(waiting.begin(), waiting.end());
  list.insert(list.end(), fresh.begin(), fresh.end());
  return list;
}

// Keeps the refused piece and the paths after it for the next flush, at
// most backlogLimit_ of them: past the limit the oldest go, and how many is
// logged.
void RealtimeScanner::keepForNextFlush(std::span<const std::string> refused, std::span<const std::string_view> untried) {
  const size_t total = refused.size() + untried.size();
  const size_t dropped = total > backlogLimit_ ? total - backlogLimit_ : 0;
  if (dropped > 0) {
    logging::Errorf("dropped {} paths of unwritten notify jobs: at most {} wait for the job directory", dropped,
                    backlogLimit_);
  }
  std::vector<std::string> kept;
  kept.reserve(total - dropped);
  for (size_t i = dropped; i < total; ++i) {
    kept.emplace_back(i < refused.size() ? std::string_view(refused[i]) : untried[i - refused.size()]);
  }
  backlog_ = std::move(kept);
}

}  // namespace scanner
