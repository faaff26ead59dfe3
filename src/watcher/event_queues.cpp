/*
 * Works out how long the daemon's own notification queues should be, and makes its instances while
 * the host's limit is raised to that length. QueuedEventsWanted bounds the length by the machine's
 * memory. WithQueuedEventsRaised runs the caller's make step exactly once on every path, success
 * or failure. LogQueuedEvents reports that outcome.
 */
#include "watcher/event_queues.h"

#include <sys/sysinfo.h>

#include <algorithm>

#include "logging/logging.h"
#include "utils/sysctl.h"

namespace watcher {

int64_t QueuedEventsWanted(uint64_t memoryBytes) {
  constexpr int64_t kKernelDefault = 16384;
  // A hundredth of memory at 512 bytes an event, clamped to [16384, kWantedQueuedEvents]. For
  // example, 8 GiB gives 8589934592 / 100 / 512 = 167772 events, and 0 bytes gives 16384.
  const auto affordable = static_cast<int64_t>(memoryBytes / 100 / kQueuedEventCost);
  return std::clamp(affordable, kKernelDefault, kWantedQueuedEvents);
}

int64_t MachineQueuedEventsWanted() {
  struct sysinfo info {};
  // When sysinfo fails, zero memory is assumed, which yields the kernel default.
  if (::sysinfo(&info) != 0) return QueuedEventsWanted(0);
  // totalram counts units of mem_unit bytes, so the product is in bytes.
  return QueuedEventsWanted(static_cast<uint64_t>(info.totalram) * info.mem_unit);
}

common::Result<QueuedEventsRaise> WithQueuedEventsRaised(int64_t wanted, const std::function<void()>& make,
                                                         std::string_view limitPath) {
  common::Result<int64_t> host = utils::ReadSysctl(limitPath);
  if (!host) {
    make();
    return common::Fail(host.error());
  }
  // Nothing is written here, and made equals host, so LogQueuedEvents stays silent.
  if (*host >= wanted) {
    make();
    return QueuedEventsRaise{*host, *host};
  }
  if (auto raised = utils::WriteSysctl(limitPath, wanted); !raised) {
    make();
    return common::Fail(raised.error());
  }
  make();
  // The limit is restored only after make has run, so the instances get the raised length.
  if (auto restored = utils::WriteSysctl(limitPath, *host); !restored) {
    return common::Fail(common::Wrap(restored.error(), "the host's limit {} stays at {}", limitPath, wanted));
  }
  return QueuedEventsRaise{*host, wanted};
}

void LogQueuedEvents(std::string_view backend, std::string_view limitPath,
                     const common::Result<QueuedEventsRaise>& queues) {
  if (!queues) {
    logging::Infof("{}: event queues hold the host's limit of {}: {}", backend, limitPath, queues.error());
  } else if (queues->made > queues->host) {
    logging::Infof("{}: event queues of {} events (the host's limit {} of {} is raised while they are made)", backend,
                   queues->made, limitPath, queues->host);
  }
}

}  // namespace watcher
