// The contract every change-notification back-end keeps, and the records it
// hands to its consumer.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/error.h"
#include "common/wall_time.h"

namespace watcher {

// The back-end identifier. Values outside the four named ones print "unknown".
enum class API : int {
  Inotify = 0,
  Fanotify = 1,
  FCAPI = 2,
  FCAPIDirect = 3,
};

// "inotify", "fanotify", "fcapi", "fcapi_direct" or "unknown".
std::string_view APIName(API api);

// A file status with its status-change time in nanoseconds (seconds * 1e9 + ns),
// used to recognise the same change reported twice.
struct FileInfo {
  int64_t CtimNano = 0;
  struct stat Stat {};
};

// Builds a FileInfo from a status record.
FileInfo MakeFileInfo(const struct stat& status);

// The first bytes of a changed file, as many as the scanner's content test
// looks at.
inline constexpr size_t kHeaderSize = 50;
struct FileHeader {
  std::array<char, kHeaderSize> Bytes{};
  size_t Size = 0;  // fewer than kHeaderSize for a shorter file; 0 when nothing could be read
  std::string_view View() const { return {Bytes.data(), Size}; }
};

// Reads the header of the open file fd from offset 0 (not from the file
// position: in a process whose tasks share one descriptor table a read at the
// file position takes its lock). Empty when the read fails.
FileHeader ReadHeader(int fd);

// One changed file, or a mark in the stream of them. A back-end that held
// the file open while handling it reads its header there and closes it on
// its own task, so that no descriptor crosses tasks and the scanner need not
// open the file again.
//
// A mark (no Path, SeenBefore set) says that every change made before
// SeenBefore in what the back-end watches has been sent ahead of it: a
// consumer that has written out everything received before a mark has
// missed nothing from before that moment, should it stop or fail then.
struct FileEvent {
  std::string Path;
  std::optional<watcher::FileInfo> FileInfo;  // status without following a final link, when known
  std::optional<FileHeader> Header;          // when a back-end read it
  std::optional<common::WallTime> SeenBefore;  // on a mark only

  static FileEvent SeenMark(common::WallTime before) { return FileEvent{{}, std::nullopt, std::nullopt, before}; }
  bool IsSeenMark() const { return SeenBefore.has_value(); }
};

// How far a back-end has come: which one is starting or running, and how much
// it watches now (directories for inotify, mounts for fanotify). The back-end
// writes it from its own tasks as it adds watches or marks; the daemon's
// status reads it from another, also while the back-end's Start still walks.
class WatchProgress {
 public:
  // A back-end begins to start: nothing is watched yet.
  void Begin(API api) {
    api_.store(api, std::memory_order_relaxed);
    watched_.store(0, std::memory_order_relaxed);
  }
  // What the back-end watches now, as a whole.
  void SetWatched(uint64_t count) { watched_.store(count, std::memory_order_relaxed); }
  // The same, counted by count: tasks that count at once store their counts
  // in the order they were taken, so the last count stands.
  void Recount(const std::function<uint64_t()>& count) {
    std::lock_guard lock(recount_);
    SetWatched(count());
  }

  API Backend() const { return api_.load(std::memory_order_relaxed); }
  uint64_t Watched() const { return watched_.load(std::memory_order_relaxed); }

  // Catch-ups: walks of the watched trees for the changes that a lost event
  // did not tell (after a queue overflow). Counted over the progress's life.
  void CatchUpBegan() {
    catchUps_.fetch_add(1, std::memory_order_relaxed);
    catchingUp_.store(true, std::memory_order_relaxed);
  }
  void CatchUpEnded() { catchingUp_.store(false, std::memory_order_relaxed); }
  uint64_t CatchUps() const { return catchUps_.load(std::memory_order_relaxed); }
  bool CatchingUp() const { return catchingUp_.load(std::memory_order_relaxed); }

  // Directories the back-end could not watch and checks at intervals
  // instead, each counted once over the progress's life.
  void CountUnwatched() { unwatched_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Unwatched() const { return unwatched_.load(std::memory_order_relaxed); }

 private:
  std::atomic<API> api_{API::Inotify};
  std::atomic<uint64_t> watched_{0};
  std::mutex recount_;
  std::atomic<uint64_t> catchUps_{0};
  std::atomic<bool> catchingUp_{false};
  std::atomic<uint64_t> unwatched_{0};
};

// Call order: construct; Start once; read Events and Errors until both are
// closed (also while Close runs in another task); Close once. Events and Errors
// give the same channels for the watcher's life and may be called before Start.
// Close is safe on a watcher whose Start failed or never ran; the owner of a
// watcher whose Start failed releases it with Close. After Close both channels
// are closed (before it returns, or soon after by the back-end's own task),
// whether or not Start ran or succeeded and also when Close itself fails.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual common::Status Close() = 0;
  virtual common::Chan<common::Error> Errors() = 0;
  virtual common::Chan<FileEvent> Events() = 0;
  virtual common::Status Start() = 0;

  // Where the back-end counts what it watches; given before Start. Until
  // then, and for a back-end that counts nothing, the counts go nowhere.
  virtual void ReportProgressTo(std::shared_ptr<WatchProgress> progress) { progress_ = std::move(progress); }

  // The first walk (the one Start makes, with fanotify the one after the
  // marking) reports the matching regular files changed since `since`: their
  // status-change time is at or after it, less kTimestampMargin. Given
  // before Start; without it the first walk reports nothing. A back-end that
  // walks nothing, or whose source keeps its own record of changes, ignores it.
  virtual void ReportChangesSince(common::WallTime since) { (void)since; }

 protected:
  WatchProgress& Progress() const { return *progress_; }

 private:
  std::shared_ptr<WatchProgress> progress_ = std::make_shared<WatchProgress>();
};

}  // namespace watcher
