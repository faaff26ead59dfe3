/*
 * Follows the daemon's own mount table and collects the mount points added to it. NewMountMonitor
 * opens the table, reads a first snapshot into known_ and starts a task; run then waits on
 * POLLPRI, rereads the table at each change, and diffs it against known_. Decoded new mount points
 * are queued in made_ under mu_, and each batch offers one value on the one-slot changed_ channel
 * without blocking. TakeNew empties the queue. Close writes the eventfd so that poll returns and
 * the task ends, and changed_ is closed on the task's way out.
 */
#include "proc/mount_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "logging/capture.h"

namespace proc {

namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string DecodeMountPoint(std::string_view mountPoint) {
  std::string path;
  path.reserve(mountPoint.size());
  for (size_t i = 0; i < mountPoint.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded; any other backslash is copied as
    // it is. For example, "a\040b" gives (0<<6)|(4<<3)|0 = 32, a space, and i skips the three
    // digits.
    if (mountPoint[i] == '\\' && i + 3 < mountPoint.size() && isOctalDigit(mountPoint[i + 1]) &&
        isOctalDigit(mountPoint[i + 2]) && isOctalDigit(mountPoint[i + 3])) {
      path += static_cast<char>(((mountPoint[i + 1] - '0') << 6) | ((mountPoint[i + 2] - '0') << 3) |
                                (mountPoint[i + 3] - '0'));
      i += 3;
      continue;
    }
    path += mountPoint[i];
  }
  return path;
}

namespace {

// Two mounts count as the same only when all four fields, joined by spaces, are equal.
std::string mountKey(const MountInfo& mount) {
  return fmt::format("{} {} {} {}", mount.ID, mount.MajorMinor, mount.Root, mount.MountPoint);
}

}  // namespace

std::vector<std::string> NewMountPoints(const std::vector<MountInfo>& before, const std::vector<MountInfo>& after) {
  std::unordered_set<std::string> known;
  known.reserve(before.size());
  for (const MountInfo& mount : before) known.insert(mountKey(mount));
  std::vector<std::string> added;
  for (const MountInfo& mount : after) {
    if (!known.contains(mountKey(mount))) added.push_back(DecodeMountPoint(mount.MountPoint));
  }
  return added;
}

common::Result<std::unique_ptr<MountMonitor>> NewMountMonitor(std::string_view procfs) {
  const std::string path = common::JoinPath(procfs, "self/mountinfo");
  // Opened before the first read: a change between the two is then seen too.
  common::Fd table(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!table) return common::Fail(common::PathError("open", path, errno));
  // Non-blocking, and watched for POLLIN by waitForChange: the single write in Close is what wakes
  // the task.
  common::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return common::Fail(common::Error::FromErrno(errno, "eventfd"));
  std::unique_ptr<MountMonitor> monitor(new MountMonitor(std::move(table), std::move(wake), {}));
  common::Result<std::vector<MountInfo>> known = monitor->readTable();
  if (!known) return common::Fail(common::Wrap(known.error(), "read {}", path));
  monitor->known_ = std::move(*known);
  // The task holds a raw pointer to the monitor. The destructor calls Close, which joins the task
  // before any member is destroyed.
  monitor->task_ = std::jthread([m = monitor.get()] { logging::RunTask([m] { m->run(); }); });
  return monitor;
}

MountMonitor::MountMonitor(common::Fd table, common::Fd wake, std::vector<MountInfo> known)
    : table_(std::move(table)), wake_(std::move(wake)), known_(std::move(known)) {}

MountMonitor::~MountMonitor() { Close(); }

void MountMonitor::Close() {
  // The exchange lets only the first call wake and join the task; later calls return at once.
  if (closed_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
  if (task_.joinable()) task_.join();
}

std::vector<std::string> MountMonitor::TakeNew() {
  std::lock_guard lock(mu_);
  return std::exchange(made_, {});
}

common::Result<std::vector<MountInfo>> MountMonitor::readTable() {
  // The table is made anew for each read from its start.
  if (::lseek(table_.Get(), 0, SEEK_SET) < 0) return common::Fail(common::Error::FromErrno(errno, "lseek"));
  std::string data;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(table_.Get(), buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return ParseMountInfo(data);
    } else if (errno != EINTR) {
      return common::Fail(common::Error::FromErrno(errno, "read"));
    }
  }
}

bool MountMonitor::waitForChange() {
  for (;;) {
    // The array is rebuilt on each pass because poll overwrites revents.
    pollfd fds[2] = {{table_.Get(), POLLPRI, 0}, {wake_.Get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A poll that fails for good would fail again at once: the monitor ends.
    if (ready < 0 || fds[1].revents != 0) return false;
    // POLLERR is treated as a change too, so the table is reread.
    if ((fds[0].revents & (POLLPRI | POLLERR)) != 0) return true;
  }
}

void MountMonitor::run() {
  common::CloseOnExit closeChanged(changed_);
  while (waitForChange()) {
    common::Result<std::vector<MountInfo>> table = readTable();
    // A table caught in an odd state is read again at the next change.
    if (!table) continue;
    // The diff is taken before known_ is replaced, so the next change is compared against this
    // table.
    std::vector<std::string> added = NewMountPoints(known_, *table);
    known_ = std::move(*table);
    if (added.empty()) continue;
    {
      std::lock_guard lock(mu_);
      made_.insert(made_.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    }
    // A value already waiting tells of these too.
    common::Unit signal;
    // Default makes the send give up when the slot is full, so the task never blocks on a
    // receiver.
    common::Select().Send(changed_, signal, [](bool) {}).Default([] {}).Wait();
  }
}

}  // namespace proc
