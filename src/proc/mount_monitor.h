// Follows the daemon's own mount table as it changes: the kernel marks the
// open table ready for POLLPRI whenever a mount is added, removed or changed
// in the namespace, so a task waiting on it costs nothing between changes.
#pragma once

#include <memory>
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

// The mount points of the mounts in after that before does not hold, told
// apart by mount identifier (a mount made again on the same place is new),
// decoded, in the order of after.
std::vector<std::string> NewMountPoints(const std::vector<MountInfo>& before, const std::vector<MountInfo>& after);

class MountMonitor {
 public:
  ~MountMonitor();
  MountMonitor(const MountMonitor&) = delete;
  MountMonitor& operator=(const MountMonitor&) = delete;

  // One value for each change seen: the mount points new since the value
  // before (none when mounts only went away or changed options). Changes
  // that come while a value waits for its receiver are told in the next one.
  // Unbuffered; closed once the monitor has stopped.
  const common::Chan<std::vector<std::string>>& Changes() const { return changes_; }

  // Stops the task and waits for it; never blocks on a receiver that
  // stopped receiving. Safe more than once.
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
  std::vector<MountInfo> known_;
  common::Chan<std::vector<std::string>> changes_;
  common::Chan<common::Unit> stop_;
  std::jthread task_;  // last: joined before the members above go away
};

// Opens <procfs>/self/mountinfo, reads the table as it is now and starts the
// task that waits for its changes.
common::Result<std::unique_ptr<MountMonitor>> NewMountMonitor(std::string_view procfs = ProcfsPath());

}  // namespace proc
