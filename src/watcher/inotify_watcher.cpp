#include "watcher/inotify_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "common/text.h"
#include "logging/logging.h"
#include "utils/files.h"
#include "utils/walk.h"

namespace watcher {

namespace {

constexpr uint32_t kFileInstanceMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW;  // 0x2000188
constexpr uint32_t kDirInstanceMask = IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW;                    // 0x2000180

// Ends the walks under way once Close has begun; never reaches a consumer.
constexpr common::Sentinel errWatcherClosed{"inotify watcher closed"};

common::Result<std::string> readFile(const std::string& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::Fail(common::PathError("open", path, errno));
  std::string content;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::PathError("read", path, errno));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
}

common::Status writeFile(const std::string& path, std::string_view content) {
  common::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return common::Fail(common::PathError("open", path, errno));
  while (!content.empty()) {
    const ssize_t n = ::write(fd.Get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::PathError("write", path, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (auto st = fd.Close(); !st) return common::Fail(common::PathError("close", path, st.error().Errno()));
  return {};
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool isPermissionError(const common::Error& err) { return common::IsErrno(err, EACCES) || common::IsErrno(err, EPERM); }

}  // namespace

std::string MaxUserWatchesError::Message() const { return "increaseMaxUserWatches() failed: " + Cause.Message(); }

common::Status increaseMaxUserWatches(std::string_view limitPath) {
  const std::string path(limitPath);
  auto content = readFile(path);
  if (!content) return common::Fail(content.error());
  const std::string_view text = trimSpace(*content);
  int64_t limit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && limit > std::numeric_limits<int64_t>::max() / 3 * 2)) {
    return common::Fail(common::Errorf("strconv.Atoi: parsing {}: value out of range", common::Quote(text)));
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return common::Fail(common::Errorf("strconv.Atoi: parsing {}: invalid syntax", common::Quote(text)));
  }
  const auto raised = static_cast<int64_t>(static_cast<double>(limit) * 1.5);
  return writeFile(path, std::to_string(raised));
}

common::Status inotifyWatcherAddSafe(const std::function<common::Status()>& add, std::string_view directory,
                                     std::string_view limitPath) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto added = add();
    if (added) return {};
    const common::Error& err = added.error();
    if (common::IsErrno(err, ENOENT) || isPermissionError(err)) return {};
    // Only the kernel's own "no more watches" is cured by a higher limit.
    if (err.Cause() == nullptr && common::IsErrno(err, ENOSPC)) {
      if (auto raised = increaseMaxUserWatches(limitPath); !raised) {
        return common::Fail(common::Error::Of(MaxUserWatchesError{raised.error()}, raised.error()));
      }
      continue;
    }
    return common::Fail(common::Wrapf(err, "InotifyWatcher.Add({}) failed: {}", directory, err.Message()));
  }
  return {};
}

// Hands one worker's file events to the consumer. The files that a batch of
// kernel events yields are collected first and handed over back to back: a
// consumer waiting for events is then woken once for the lot, not once per
// file between the status queries of the walks. Built once per worker, so
// that a delivery allocates nothing but the paths.
class InotifyWatcher::Reporter {
 public:
  Reporter(const common::Chan<FileEvent>& events, const common::Chan<common::Unit>& closing) : events_(events) {
    select_.Send(events, pending_, [this](bool sent) { sent_ = sent; })
        .Recv(closing, [this](std::optional<common::Unit>) { sent_ = false; });
  }
  // Queues a file with the status its walk took, which spares the consumer
  // a second query of the path; a buffer's worth is handed over at once.
  // False when the watcher is closing and the files were dropped.
  bool Add(std::string path, const struct stat& status, std::optional<FileHeader> header = std::nullopt) {
    queued_.push_back(FileEvent{std::move(path), MakeFileInfo(status), header});
    return queued_.size() < kEventsBuffered || Flush();
  }
  // Hands the queued files over, waiting until the consumer takes each,
  // unless Close comes first. False when closing: the rest is dropped. What
  // the channel takes at once goes in one move, so that a consumer faster
  // than the walks wakes once a flush rather than once a file.
  bool Flush() {
    bool open = true;
    for (std::span<FileEvent> rest(queued_); !rest.empty();) {
      rest = rest.subspan(events_.SendReady(rest));
      if (rest.empty()) break;
      pending_ = std::move(rest.front());
      rest = rest.subspan(1);
      select_.Wait();
      if (!sent_) {
        open = false;
        break;
      }
    }
    queued_.clear();
    return open;
  }

 private:
  common::Chan<FileEvent> events_;
  std::vector<FileEvent> queued_;
  FileEvent pending_;
  bool sent_ = false;
  common::Select select_;
};

common::Result<std::unique_ptr<InotifyWatcher>> NewInotifyWatcher(std::string rootDir,
                                                                  std::shared_ptr<const patterns::Matcher> matcher,
                                                                  uint64_t balancerDelta) {
  // Every event the workers act on starts a walk, whose first step is a status
  // query of the path: a vanished path ends there, so the instances need not
  // query it once more. The file worker takes a file at its close after
  // writing, never at its creation: its instance drops those records.
  auto fileWatcher = kernmon::NewWatcher(kFileInstanceMask, kernmon::VanishedPaths::Keep, kernmon::FileCreations::Drop);
  if (!fileWatcher) return common::Fail(fileWatcher.error());
  auto dirWatcher = kernmon::NewWatcher(kDirInstanceMask, kernmon::VanishedPaths::Keep);
  if (!dirWatcher) return common::Fail(dirWatcher.error());  // the file instance closes as it goes
  std::unique_ptr<InotifyWatcher> watcher(new InotifyWatcher(std::move(*fileWatcher), std::move(*dirWatcher),
                                                             std::move(matcher), balancerDelta, std::move(rootDir)));
  InotifyWatcher* w = watcher.get();
  w->fileWorker_ = std::jthread([w] { w->runWorker(*w->fileWatcher_, &InotifyWatcher::fileWatcherEvent); });
  w->dirWorker_ = std::jthread([w] { w->runWorker(*w->dirWatcher_, &InotifyWatcher::dirWatcherEvent); });
  return watcher;
}

InotifyWatcher::InotifyWatcher(std::unique_ptr<kernmon::Watcher> fileWatcher,
                               std::unique_ptr<kernmon::Watcher> dirWatcher,
                               std::shared_ptr<const patterns::Matcher> matcher, uint64_t balancerDelta,
                               std::string rootDir)
    : fileWatcher_(std::move(fileWatcher)),
      dirWatcher_(std::move(dirWatcher)),
      matcher_(std::move(matcher)),
      balancerDelta_(balancerDelta),
      rootDir_(std::move(rootDir)) {}

InotifyWatcher::~InotifyWatcher() { (void)Close(); }

common::Status InotifyWatcher::Start() { return addRecursively(rootDir_, nullptr); }

common::Status InotifyWatcher::Close() {
  if (closed_.exchange(true)) return {};
  stopping_.store(true);
  closing_.Close();
  if (auto st = dirWatcher_->Close(); !st) return st;
  if (auto st = fileWatcher_->Close(); !st) return st;
  // Each worker ends once its instance has closed both of its channels.
  fileWorker_.join();
  dirWorker_.join();
  events_.Close();
  errors_.Close();
  return {};
}

common::Status InotifyWatcher::addRecursively(const std::string& path, Reporter* report) {
  return utils::Walk(path, [this, report](const std::string& entryPath, const utils::WalkEntry* entry,
                                          const common::Error* err) { return visit(entryPath, entry, err, report); });
}

namespace {

void logWalkError(const common::Error& err, const std::string& path) {
  if (common::IsErrno(err, ENOENT)) return;
  logging::Errorf("iw.addRecursively: consumer received an error '{}' on path '{}'; ignoring it", err, path);
}

}  // namespace

common::Status InotifyWatcher::visit(const std::string& path, const utils::WalkEntry* entry, const common::Error* err,
                                     Reporter* report) {
  if (stopping_.load(std::memory_order_relaxed)) return common::Fail(errWatcherClosed);
  if (err != nullptr) {
    // A directory that cannot be opened (also for want of descriptors in a
    // very deep tree) is neither watched nor entered; the walk goes on.
    logWalkError(*err, path);
    return {};
  }
  if (entry->IsDir()) {
    // Ignored directories count too: the pause comes before the match.
    if (const auto delay = ioBalancer_.Delay(balancerDelta_); delay.count() > 0) {
      // What the walk found so far goes out before the pause.
      if ((report != nullptr && !report->Flush()) || !pause(delay)) return common::Fail(errWatcherClosed);
    }
    switch (matcher_->MatchDirectory(path)) {
      case patterns::MatchResult::NoMatch:
        logging::Tracef("inotify: ignoring {}", path);
        return common::Fail(utils::SkipDir);
      case patterns::MatchResult::PartialMatch:
        logging::Tracef("inotify: watching for directories in {}", path);
        return inotifyWatcherAddSafe(*dirWatcher_, path);
      case patterns::MatchResult::Match:
        logging::Tracef("inotify: watching for files in {}", path);
        return inotifyWatcherAddSafe(*fileWatcher_, path);
    }
    return common::Fail(utils::SkipDir);
  }
  if (report != nullptr && entry->IsRegular() && matcher_->MatchFile(path)) {
    // The listing said what the file was; its status says whether it is still there.
    const common::Result<struct stat> status = entry->Status();
    if (!status) {
      logWalkError(status.error(), path);
      return {};
    }
    logging::Tracef("inotify: event {}", path);
    if (!report->Add(path, *status)) return common::Fail(errWatcherClosed);
  }
  return {};
}

common::Status InotifyWatcher::inotifyWatcherAddSafe(kernmon::Watcher& instance, const std::string& directory) {
  common::Status added = watcher::inotifyWatcherAddSafe([&] { return instance.Add(directory); }, directory);
  countWatches();
  return added;
}

void InotifyWatcher::countWatches() {
  Progress().Recount([this] { return fileWatcher_->Watches() + dirWatcher_->Watches(); });
}

bool InotifyWatcher::pause(std::chrono::milliseconds delay) { return common::SleepUnless(closing_, delay); }

void InotifyWatcher::runWorker(kernmon::Watcher& instance,
                               void (InotifyWatcher::*onEvent)(kernmon::Event&, Reporter&)) {
  Reporter report(events_, closing_);
  common::Chan<kernmon::EventBatch> events = instance.Events();
  common::Chan<common::Error> errors = instance.Errors();
  std::optional<kernmon::EventBatch> batch;
  std::optional<common::Error> err;
  common::Select take;
  // A closed input becomes a nil channel, which is never ready again.
  take.Recv(events, [&](std::optional<kernmon::EventBatch> value) {
        if (value) {
          batch = std::move(value);
        } else {
          events = common::Chan<kernmon::EventBatch>::Nil();
        }
      })
      .Recv(errors, [&](std::optional<common::Error> value) {
        if (value) {
          err = std::move(value);
        } else {
          errors = common::Chan<common::Error>::Nil();
        }
      });
  while (!events.IsNil() || !errors.IsNil()) {
    take.Wait();
    if (batch) {
      for (kernmon::Event& event : *batch) (this->*onEvent)(event, report);
      batch.reset();
      (void)report.Flush();  // false only once closing, when the files are dropped
    }
    if (err) {
      (void)common::SendUnless(closing_, errors_, *err);  // dropped once closing
      err.reset();
    }
  }
}

void InotifyWatcher::fileWatcherEvent(kernmon::Event& event, Reporter& report) {
  using kernmon::Op;
  const Op op = event.Op;
  // A watched directory deleted itself; its instance has forgotten the watch.
  if (kernmon::HasAny(op, Op::Remove)) {
    countWatches();
    return;
  }
  // A file comes at its close after writing or its move in, never at its creation.
  if (kernmon::HasAny(op, Op::IsDir)) {
    if (!kernmon::HasAny(op, Op::Create | Op::Move)) return;
  } else if (reportWrittenFile(event.Name, report)) {
    return;
  }
  if (auto st = addRecursively(event.Name, &report); !st && !common::Is(st.error(), errWatcherClosed)) {
    logging::Errorf("iw.fileWatcherWorker: iw.addRecursively({}) failed: {}", event.Name, st.error());
  }
}

// A file written or moved in is opened once, here: the handle's status
// stands for the walk's, and its header is read and the handle closed on
// this task, which spares the scanner two path lookups and every system call
// on the file. Like the walk, the open follows no final link, and it does not
// block on a FIFO put in the file's place. False when the walk must take the
// path after all: a directory now stands there, or the open failed for a
// reason the walk handles (out of descriptors among them).
bool InotifyWatcher::reportWrittenFile(std::string& path, Reporter& report) {
  const common::Fd file(utils::OpenForInspection(path, O_NOFOLLOW));
  if (!file) return errno == ENOENT || errno == ELOOP || errno == ENXIO;  // vanished, a link, a socket
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  if (!S_ISREG(status.st_mode) || !matcher_->MatchFile(path)) return true;
  logging::Tracef("inotify: event {}", path);
  // The event's path moves on: its batch is done with once this returns true.
  (void)report.Add(std::move(path), status, ReadHeader(file.Get()));  // false only once closing
  return true;
}

void InotifyWatcher::dirWatcherEvent(kernmon::Event& event, Reporter& report) {
  // A deletion of the watched directory itself names a path that is gone: its walk does nothing.
  if (kernmon::HasAny(event.Op, kernmon::Op::Remove)) countWatches();
  if (auto st = addRecursively(event.Name, &report); !st && !common::Is(st.error(), errWatcherClosed)) {
    logging::Errorf("iw.dirWatcherWorker: iw.addRecursively({}) failed: {}", event.Name, st.error());
  }
}

}  // namespace watcher
