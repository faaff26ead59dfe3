#include "watcher/inotify_watch_limit.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd.h"
#include "common/file.h"
#include "common/text.h"
#include "logging/logging.h"
#include "utils/numbers.h"
#include "utils/trim.h"

namespace watcher {

namespace {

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

bool isPermissionError(const common::Error& err) { return common::IsErrno(err, EACCES) || common::IsErrno(err, EPERM); }

}  // namespace

std::string MaxUserWatchesError::Message() const { return "increaseMaxUserWatches() failed: " + Cause.Message(); }

int64_t MaxUserWatchesCeiling(uint64_t memoryBytes) {
  constexpr int64_t kLowest = 8192;
  return std::max<int64_t>(static_cast<int64_t>(memoryBytes / 10 / kWatchCost), kLowest);
}

int64_t MachineWatchCeiling() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return MaxUserWatchesCeiling(0);
  return MaxUserWatchesCeiling(static_cast<uint64_t>(info.totalram) * info.mem_unit);
}

common::Result<WatchLimitRaise> increaseMaxUserWatches(std::string_view limitPath, int64_t ceiling) {
  const std::string path(limitPath);
  common::Result<std::string> content = common::ReadFile(path);
  if (!content) return common::Fail(content.error());
  // Past the ceiling before it is multiplied: the raise cannot overflow.
  const common::Result<int64_t> parsed = utils::ParseInt(utils::TrimSpace(*content));
  if (!parsed) return common::Fail(parsed.error());
  const int64_t limit = *parsed;
  if (limit >= ceiling) {
    return common::Fail(common::Wrapf(ErrWatchCeiling,
                                      "the inotify watch limit {} is at the daemon's ceiling of {} (a tenth of the "
                                      "machine's memory at 1 KiB a watch)",
                                      limit, ceiling));
  }
  const int64_t raised = std::min(std::max(static_cast<int64_t>(static_cast<double>(limit) * 1.5), limit + 1), ceiling);
  if (auto written = writeFile(path, std::to_string(raised)); !written) return common::Fail(written.error());
  return WatchLimitRaise{limit, raised};
}

common::Status inotifyWatcherAddSafe(const std::function<common::Status()>& add, std::string_view directory,
                                     std::string_view limitPath, int64_t ceiling) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto added = add();
    if (added) return {};
    const common::Error& err = added.error();
    if (common::IsErrno(err, ENOENT) || isPermissionError(err)) return {};
    // Only the kernel's own "no more watches" is cured by a higher limit.
    if (err.Cause() == nullptr && common::IsErrno(err, ENOSPC)) {
      common::Result<WatchLimitRaise> raised = increaseMaxUserWatches(limitPath, ceiling);
      if (!raised && common::Is(raised.error(), ErrWatchCeiling)) {
        return common::Fail(common::Error::Wrapping(ErrWatchesExhausted, fmt::format("{}: {}", ErrWatchesExhausted.text,
                                                                                     raised.error())));
      }
      if (!raised) return common::Fail(common::Error::Of(MaxUserWatchesError{raised.error()}, raised.error()));
      logging::Infof("inotify: raised the watch limit {} from {} to {}", limitPath, raised->from, raised->to);
      continue;
    }
    return common::Fail(common::Wrapf(err, "InotifyWatcher.Add({}) failed: {}", directory, err.Message()));
  }
  return common::Fail(common::Error::Wrapping(
      ErrWatchesExhausted, fmt::format("{} after raising the limit three times", ErrWatchesExhausted.text)));
}

namespace {

// The decimal number a limit file holds.
common::Result<int64_t> readLimit(std::string_view path) {
  common::Result<std::string> content = common::ReadFile(std::string(path));
  if (!content) return common::Fail(content.error());
  return utils::ParseInt(utils::TrimSpace(*content));
}

}  // namespace

int64_t AvailableWatches(int64_t ceiling, std::string_view hostPath, std::string_view namespacePath) {
  int64_t available = ceiling;
  common::Result<int64_t> host = readLimit(hostPath);
  // Only the host's root may raise the host's limit.
  if (host && ::access(std::string(hostPath).c_str(), W_OK) != 0) available = std::min(available, *host);
  if (common::Result<int64_t> ns = readLimit(namespacePath); ns && (!host || *ns < *host)) {
    available = std::min(available, *ns);
  }
  return available;
}

std::string BindingWatchLimit(const common::Error& reason, int64_t ceiling, std::string_view hostPath,
                              std::string_view namespacePath) {
  if (common::Is(reason, ErrWatchCeiling)) {
    return fmt::format("the daemon's ceiling of {} watches (a tenth of the machine's memory at 1 KiB a watch)",
                       ceiling);
  }
  const common::Result<int64_t> host = readLimit(hostPath);
  if (common::Result<int64_t> ns = readLimit(namespacePath); ns && host && *ns < *host) {
    return fmt::format("the user namespace's limit user.max_inotify_watches ({})", *ns);
  }
  return fmt::format("the host's limit fs.inotify.max_user_watches ({})",
                     host ? std::to_string(*host) : std::string("unknown"));
}

int64_t QueuedEventsWanted(uint64_t memoryBytes) {
  constexpr int64_t kKernelDefault = 16384;
  const auto affordable = static_cast<int64_t>(memoryBytes / 100 / kQueuedEventCost);
  return std::clamp(affordable, kKernelDefault, kWantedQueuedEvents);
}

int64_t MachineQueuedEventsWanted() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return QueuedEventsWanted(0);
  return QueuedEventsWanted(static_cast<uint64_t>(info.totalram) * info.mem_unit);
}

common::Result<QueuedEventsRaise> WithQueuedEventsRaised(int64_t wanted, const std::function<void()>& make,
                                                         std::string_view limitPath) {
  const std::string path(limitPath);
  common::Result<int64_t> host = readLimit(path);
  if (!host) {
    make();
    return common::Fail(host.error());
  }
  if (*host >= wanted) {
    make();
    return QueuedEventsRaise{*host, *host};
  }
  if (auto raised = writeFile(path, std::to_string(wanted)); !raised) {
    make();
    return common::Fail(raised.error());
  }
  make();
  if (auto restored = writeFile(path, std::to_string(*host)); !restored) {
    return common::Fail(common::Wrap(restored.error(), "the host's limit {} stays at {}", path, wanted));
  }
  return QueuedEventsRaise{*host, wanted};
}

}  // namespace watcher
