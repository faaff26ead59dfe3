// Follows the daemon's own mount table as it changes: the kernel marks the
// open table ready for POLLPRI whenever a mount is added, removed or changed
// in the namespace, so a task waiting on it costs nothing between changes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/fd.h"
#include "proc/mountinfo.h"
#include "proc/procfs.h"

namespace proc {

// A mount point as the kernel writes it in a mount table, with its octal
// escapes (a space is \040) decoded into the path they stand for.
std::string DecodeMountPoint(std::string_view mountPoint);

// The mount points of the mounts in after that before does not hold, decoded,
// in the order of after. A mount is told apart by its identifier, device,
// root and place together: the kernel hands a freed identifier out again.
std::vector<std::string> NewMountPoints(const std::vector<MountInfo>& before, const std::vector<MountInfo>& after);

class MountMonitor {
 public:
  ~MountMonitor();
  MountMonitor(const MountMonitor&) = delete;
  MountMonitor& operator=(const MountMonitor&) = delete;

  // Holds a value whenever mounts were made since the last TakeNew (one at
  // most: changes that come meanwhile are taken together); closed once the
  // monitor has stopped. The table is read at every change whether or not
  // anybody receives, so that no mount is missed while a receiver is busy.
  const common::Chan<common::Unit>& Changed() const { return changed_; }
  // The mount points made since the last call, in the order they were seen.
  std::vector<std::string> TakeNew();

  // Stops the task and waits for it. Safe more than once.
  void Close();

 private:
  friend common::Result<std::unique_ptr<MountMonitor>> NewMountMonitor(std::string_view procfs);
  MountMonitor(common::Fd table, common::Fd wake, std::vector<MountInfo> known);

  void run();
  // Waits for the next change; false when the monitor is to stop.
  bool waitForChange();
  // The table as it is now; an error when it cannot be read or parsed.
  common::Result<std::vector<MountInfo>> readTable();

  common::Fd table_;
  common::Fd wake_;  // an eventfd, written by Close
  std::vector<MountInfo> known_;  // the task's own
  std::mutex mu_;                 // guards made_
  std::vector<std::string> made_;
  common::Chan<common::Unit> changed_{1};
  std::atomic<bool> closed_{false};
  std::jthread task_;  // last: joined before the members above go away
};

// Opens <procfs>/self/mountinfo, reads the table as it is now and starts the
// task that waits for its changes.
common::Result<std::unique_ptr<MountMonitor>> NewMountMonitor(std::string_view procfs = ProcfsPath());

}  // namespace proc
