/*
 * Runs the simulator. The constructor creates the facility directory, the "events" file and an
 * empty "flush" file, then starts a watcher thread that waits on an inotify watch of "flush" and
 * on a stop pipe. Add and AddRaw append Records to pending_ and rewrite "events" under mutex_.
 * Each time a writer closes "flush", the watcher parses the Id, drops the acknowledged records,
 * rewrites "events" and appends to flushes_, which wakes WaitForFlush. The destructor closes the
 * pipe's write end so the watcher returns before it is joined.
 */
#include "support/simulated_facility.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace testing_support {
namespace {

// The Id of a record is the whole text before its first colon, read as a decimal number. For
// example, "12:1:0:/a" gives 12. A missing colon, an empty first field, any non-digit before the
// colon, or a value beyond uint64_t gives nullopt, so "x2:1" and ":1" have none.
std::optional<uint64_t> leadingNumber(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + colon, value);
  if (error != std::errc() || end != text.data() + colon) return std::nullopt;
  return value;
}

}  // namespace

SimulatedFacility::SimulatedFacility() {
  const std::string dir = Dir();
  if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir facility dir failed");
  // Mode 0444 binds only later opens. This descriptor, opened while creating the file, stays
  // writable, and rewrite uses it.
  events_.Reset(::open((dir + "events").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444));
  // flush exists from the start, so that its writes can be watched; it is
  // closed before the watch is added, or its own close would count as a write.
  const bool flushCreated =
      common::Fd(::open((dir + "flush").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)).Valid();
  // The descriptor is non-blocking so that the drain loop in watchFlush stops once the event queue
  // is empty instead of waiting for the next event.
  inotify_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  int pipeFds[2];
  if (!events_ || !flushCreated || !inotify_ || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("simulated facility set-up failed");
  }
  stopRead_.Reset(pipeFds[0]);
  stopWrite_.Reset(pipeFds[1]);
  // IN_CLOSE_WRITE fires when a writer closes the file, so the watcher reads a value whose write
  // is complete.
  if (::inotify_add_watch(inotify_.Get(), (dir + "flush").c_str(), IN_CLOSE_WRITE) < 0) {
    throw std::runtime_error("inotify_add_watch failed");
  }
  // The thread starts last, once every descriptor it uses exists.
  watcher_ = std::thread([this] { watchFlush(); });
}

SimulatedFacility::~SimulatedFacility() {
  // Closing the write end makes stopRead_ readable at end of file. That is the only way the
  // unbounded poll in watchFlush ends other than an error, so without it join would block.
  stopWrite_.Reset();  // the watcher sees the end of the pipe
  watcher_.join();
}

void SimulatedFacility::Add(uint64_t id, int type, uint64_t uid, const std::string& escapedPath) {
  AddRaw(std::to_string(id) + ":" + std::to_string(type) + ":" + std::to_string(uid) + ":" + escapedPath + "\n");
}

// Text is split after each newline, which stays with its record. A final piece without a newline
// becomes its own record. For example, "1:0:0:/a\n2:0" gives records with Ids 1 and 2. Empty text
// adds nothing but still rewrites.
void SimulatedFacility::AddRaw(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    std::string record = text.substr(start, stop - start);
    pending_.push_back({leadingNumber(record), std::move(record)});
    start = stop;
  }
  rewrite();
}

// Every record is written again, from offset 0, after truncation. Empty content leaves "events"
// empty.
void SimulatedFacility::rewrite() {
  std::string content;
  for (const Record& record : pending_) content += record.text;
  if (::ftruncate(events_.Get(), 0) != 0) throw std::runtime_error("ftruncate events failed");
  if (!content.empty() && ::pwrite(events_.Get(), content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    throw std::runtime_error("pwrite events failed");
  }
}

// The file is read through a fresh open, not from pending_, so the result is what a reader of
// "events" sees.
std::string SimulatedFacility::Pending() const { return TempDir::Read(Dir() + "events"); }

// The predicate looks at the whole flushes_ history, so a flush that came before this call counts
// at once.
bool SimulatedFacility::WaitForFlush(uint64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return flushed_.wait_for(lock, timeout, [&] { return std::find(flushes_.begin(), flushes_.end(), id) != flushes_.end(); });
}

std::vector<uint64_t> SimulatedFacility::Flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

// The stat comes first because Read gives an empty string for a missing file, which would be
// indistinguishable from an empty control file.
std::optional<std::string> SimulatedFacility::Control(const std::string& name) const {
  struct stat status {};
  if (::stat((Dir() + name).c_str(), &status) != 0) return std::nullopt;
  return TempDir::Read(Dir() + name);
}

void SimulatedFacility::watchFlush() {
  for (;;) {
    // The array is rebuilt on each pass because poll overwrites revents.
    pollfd fds[2] = {{inotify_.Get(), POLLIN, 0}, {stopRead_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before events, so the watcher ends even with a flush still queued.
    if (fds[1].revents != 0) return;
    alignas(inotify_event) char buffer[4096];
    // All queued events are drained, so several writes between wakes collapse into one read of
    // "flush".
    while (::read(inotify_.Get(), buffer, sizeof buffer) > 0) {
    }
    const std::string text = TempDir::Read(Dir() + "flush");
    uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole content must be the number. "7" is accepted, while "7\n" or an empty file is
    // skipped and never enters flushes_.
    if (error != std::errc() || end != text.data() + text.size()) continue;
    std::lock_guard lock(mutex_);
    // The records are a queue: one without a readable Id goes with the
    // acknowledged records behind it.
    const auto last = std::find_if(pending_.rbegin(), pending_.rend(),
                                   [&](const Record& record) { return record.id && *record.id <= id; });
    // kept is the position just past the last record with a readable Id at or below the flushed
    // Id. If there is none, it is begin() and nothing is dropped.
    const auto kept = last.base();
    // Example with Ids [1, none, 5, 3, 8] flushed with 4. kept points at 8. In front of it, 1, the
    // record without an Id, and 3 are removed, while 5 stays, leaving [5, 8].
    pending_.erase(std::remove_if(pending_.begin(), kept,
                                  [&](const Record& record) { return !record.id || *record.id <= id; }),
                   kept);
    rewrite();
    // The flush is recorded even when nothing was dropped, and only after the rewrite, so a woken
    // WaitForFlush finds "events" already updated.
    flushes_.push_back(id);
    flushed_.notify_all();
  }
}

}  // namespace testing_support
