// The kernel queues of the daemon's own notification instances, longer than
// the host's default of 16,384 events, so that a burst the readers cannot
// follow at once waits in the kernel instead of being lost. Every instance
// takes the host's limit as it stands when the instance is made
// (fs.inotify.max_queued_events, fs.fanotify.max_queued_events): the limit is
// raised while the daemon makes its own and put back at once, so that the
// instances of the host's other users keep the operator's limit.
//
// The queues stay bounded: a queued event can take 512 bytes of kernel memory
// (one with a name of 255 bytes, in the kernel's allocation for it), which
// a flood would otherwise grow without end. What a full queue loses is
// reported as an overflow, and a catch-up walk finds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace watcher {

inline constexpr std::string_view kInotifyQueuedEventsPath = "/proc/sys/fs/inotify/max_queued_events";
inline constexpr std::string_view kFanotifyQueuedEventsPath = "/proc/sys/fs/fanotify/max_queued_events";

// Sixteen times the kernel's default, but never more than a hundredth of
// the machine's memory per instance at kQueuedEventCost an event (the daemon
// has three instances at most), and never below the kernel's default.
inline constexpr int64_t kWantedQueuedEvents = 16 * 16384;
inline constexpr uint64_t kQueuedEventCost = 512;
int64_t QueuedEventsWanted(uint64_t memoryBytes);
int64_t MachineQueuedEventsWanted();

struct QueuedEventsRaise {
  int64_t host = 0;  // the host's limit, as it stands again
  int64_t made = 0;  // the queue the instances got
};

// Calls make, which makes the instances, with the host's limit at limitPath
// standing at wanted meanwhile, then puts it back. A host limit at wanted or
// above stays as it is. A limit that cannot be raised (a user namespace, a
// read-only /proc/sys, a kernel without it) is the error, and make runs all
// the same.
common::Result<QueuedEventsRaise> WithQueuedEventsRaised(int64_t wanted, const std::function<void()>& make,
                                                         std::string_view limitPath);

// Logs, under the back-end's name, the queues its instances got.
void LogQueuedEvents(std::string_view backend, std::string_view limitPath,
                     const common::Result<QueuedEventsRaise>& queues);

}  // namespace watcher
