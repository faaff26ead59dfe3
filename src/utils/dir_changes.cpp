/*
 * Tells whether anything changed in a directory tree, down to kMaxDepth levels, or on the path
 * leading to it. Watch adds inotify watches on the tree and on each ancestor, mapping each
 * ancestor's watch to the name of the next step down. Wait polls the descriptor and drains its
 * events, ignoring ancestor events about other names. After the first change it waits for kSettle
 * of quiet, for at most kMaxSettle, and watches newly made directories as they appear.
 */
#include "utils/dir_changes.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace utils {
namespace {

// IN_ONLYDIR makes adding the watch fail on anything but a directory.
constexpr uint32_t kTreeMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// An ancestor matters only for the way down being made, moved or changed.
constexpr uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

// Small by intent: the lists' tree has two levels.
constexpr int kMaxDepth = 4;

void WatchTree(int fd, const std::string& dir, int depth) {
  // A directory that cannot be watched is not descended. At depth kMaxDepth the directory is
  // watched but its children are not, so five levels are watched.
  if (::inotify_add_watch(fd, dir.c_str(), kTreeMask | IN_DONT_FOLLOW) < 0 || depth == kMaxDepth) return;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;
  std::vector<std::string> subdirs;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // Only entries reported as DT_DIR are descended; symlinks and entries of unknown type are
    // skipped.
    if (entry->d_type == DT_DIR && name != "." && name != "..") subdirs.push_back(dir + "/" + std::string(name));
  }
  ::closedir(stream);
  for (const std::string& subdir : subdirs) WatchTree(fd, subdir, depth + 1);
}

}  // namespace

common::Result<DirChanges> DirChanges::Watch(std::string dir) {
  common::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return common::Fail(common::Error::FromErrno(errno, "inotify_init1"));
  DirChanges changes(std::move(dir), std::move(fd));
  changes.watchWhatExists();
  return changes;
}

void DirChanges::watchWhatExists() {
  // Adding a watch again keeps it: only what appeared since is new.
  WatchTree(fd_.Get(), dir_, 0);
  // For "/a/b/c" the slashes at 4, 2 and 0 give "/a/b" mapped to "c", "/a" mapped to "b" and "/"
  // mapped to "a". The loop stops after the root.
  for (size_t slash = dir_.rfind('/'); slash != std::string::npos; slash = slash > 0 ? dir_.rfind('/', slash - 1) : std::string::npos) {
    const std::string ancestor = slash == 0 ? "/" : dir_.substr(0, slash);
    const int wd = ::inotify_add_watch(fd_.Get(), ancestor.c_str(), kAncestorMask);
    const size_t end = dir_.find('/', slash + 1);
    if (wd >= 0) ancestors_[wd] = dir_.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
    if (slash == 0) break;
  }
}

common::Result<bool> DirChanges::drain() {
  alignas(inotify_event) std::array<char, 4096> buffer;
  bool any = false;
  for (;;) {
    const ssize_t got = ::read(fd_.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return common::Fail(common::Error::FromErrno(errno, "inotify read"));
    if (got <= 0) return any;
    // Events vary in length: a header followed by len bytes of name.
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An ancestor's other entries say nothing of the way down.
      auto ancestor = ancestors_.find(event->wd);
      // Events whose watch is not an ancestor's, such as a queue overflow, always count as a
      // change.
      if (ancestor != ancestors_.end() && (event->len == 0 || ancestor->second != event->name)) continue;
      any = true;
    }
  }
}

common::Result<bool> DirChanges::Wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + timeout;
  bool changed = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return changed;
    // Once changed, a quiet kSettle ends the wait; a writer that never pauses, kMaxSettle.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Once something changed, each poll waits at most kSettle, so a quiet kSettle ends the wait
    // with true.
    const auto wait = changed ? std::min(left, kSettle) : left;
    pollfd ready{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return common::Fail(common::Error::FromErrno(errno, "poll"));
    if (polled == 0) {
      if (changed) return true;
      // Nothing changed yet: the loop goes on until the deadline check returns false.
      continue;
    }
    common::Result<bool> drained = drain();
    if (!drained) return common::Fail(drained.error());
    if (!*drained) continue;
    // The first change caps the whole wait at kMaxSettle from now, but never past the original
    // timeout.
    if (!changed) deadline = std::min(deadline, Clock::now() + kMaxSettle);
    changed = true;
    // What was made is watched before it fills.
    watchWhatExists();
  }
}

}  // namespace utils
