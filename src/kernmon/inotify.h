// An inotify instance: one kernel descriptor whose watches all use the same
// mask, and a reader task that turns the kernel's records into Events.
//
// Watches are only ever added. An entry moved into a watched directory is a
// MOVE, never a CREATE; a close after writing is a WRITE; the directory flag
// of a record is its own bit ISDIR. Every watch also reports its directory's
// own deletion.
#pragma once

#include <atomic>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/fd.h"
#include "kernmon/inotify_poller.h"
#include "kernmon/instance_reader.h"
#include "kernmon/inotify_records.h"
#include "kernmon/kernmon.h"

namespace kernmon {

// Whether the reader drops an event (other than a removal or rename) whose
// path no longer exists when its record is decoded. A consumer that takes the
// status of every path it acts on anyway keeps them, and saves a status query
// per record.
enum class VanishedPaths { Drop, Keep };

// Whether the reader passes on every record, or drops a file's creation or
// modification for which a later record of the same read stands: its close
// after writing, or, for a modification, the next one. A consumer that takes
// a written file at its close has no use for them: dropped at the record,
// they cost no path, no place in a batch and none of the backlog. Creations
// and modifications without a close after them (a hard link, a linked
// unnamed file, a writer still at work) are passed on.
enum class WritesBeforeAClose { Keep, DropInTheSameRead };

// Whether Add follows a final symbolic link whatever the instance's mask.
enum class FinalLink { AsTheMaskSays, Followed };

class InotifyInstance {
 public:
  ~InotifyInstance();
  InotifyInstance(const InotifyInstance&) = delete;
  InotifyInstance& operator=(const InotifyInstance&) = delete;

  // Events gives the events of one read at a time, in order, so that a busy
  // instance costs one hand-over per read rather than one per record. Both
  // channels are unbuffered and are closed once the reader has stopped.
  const common::Chan<EventBatch>& Events() const { return reader_.Events(); }
  const common::Chan<common::Error>& Errors() const { return reader_.Errors(); }

  // Watches the directory (path cleaned lexically first) with this instance's
  // mask; its events are named under path. A final symbolic link is watched
  // as the link itself unless the mask says otherwise, or, when followed, is
  // followed to the directory it leads to. The watch is counted under tag. A
  // failure is the system's error; after Close it is "inotify instance
  // already closed". Safe from any task.
  common::Status Add(std::string_view path, FinalLink link = FinalLink::AsTheMaskSays, uint32_t tag = 0);
  // The directories watched now: added and not deleted since; of one tag;
  // the tags that have any. Safe from any task.
  size_t Watches();
  size_t Watches(uint32_t tag);
  std::vector<uint32_t> Tags();

  // What the reader knows of the kernel's queue (InstanceReader). Safe from any task.
  InstanceReader::Drained LastDrained() const { return reader_.LastDrained(); }

  // Stops the reader and waits until it has released the descriptors and
  // closed both channels; never blocks on a consumer that stopped receiving.
  // Safe from any task and more than once; always succeeds.
  common::Status Close();

 private:
  friend common::Result<std::unique_ptr<InotifyInstance>> NewInotifyInstance(uint32_t flags, VanishedPaths vanished,
                                                              WritesBeforeAClose writes);
  InotifyInstance(common::Fd fd, FdPoller poller, uint32_t flags, VanishedPaths vanished, WritesBeforeAClose writes);

  void readEvents();
  // One pass of the reader's loop; false when the reader is to stop.
  bool stepReader();
  bool handleRecords(std::span<const std::byte> buffer);

  static constexpr size_t kReadSize = 16 * 4096;

  const uint32_t flags_;
  const VanishedPaths vanished_;
  const WritesBeforeAClose writes_;

  std::mutex mu_;  // guards fd_ being closed, paths_, and adding watches
  common::Fd fd_;
  WatchTable paths_;

  InstanceReader reader_;
  alignas(8) std::array<std::byte, kReadSize> buffer_{};  // the reader's own

  std::jthread readerTask_;  // last: joined before the members above go away
};

// Opens an inotify instance whose watches use mask | IN_DELETE_SELF, and starts
// its reader.
common::Result<std::unique_ptr<InotifyInstance>> NewInotifyInstance(uint32_t flags, VanishedPaths vanished = VanishedPaths::Drop,
                                                    WritesBeforeAClose writes = WritesBeforeAClose::Keep);

}  // namespace kernmon
