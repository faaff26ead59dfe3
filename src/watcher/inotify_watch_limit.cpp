/*
 * Raises the system-wide inotify watch limit when the kernel runs out of watches, never past a
 * ceiling derived from the machine's memory, and names whichever limit bound a watch that could
 * not be had. MaxUserWatchesCeiling and MachineWatchCeiling give the ceiling.
 * increaseMaxUserWatches reads the limit file, raises the value and writes it back.
 * inotifyWatcherAddSafe retries an add around that raise. AvailableWatches and BindingWatchLimit
 * read the host's and the user namespace's limits, comparing them the same way.
 */
#include "watcher/inotify_watch_limit.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logging/logging.h"
#include "utils/sysctl.h"

namespace watcher {

namespace {

bool isPermissionError(const common::Error& err) { return common::IsErrno(err, EACCES) || common::IsErrno(err, EPERM); }

}  // namespace

std::string MaxUserWatchesError::Message() const { return "increaseMaxUserWatches() failed: " + Cause.Message(); }

int64_t MaxUserWatchesCeiling(uint64_t memoryBytes) {
  constexpr int64_t kLowest = 8192;
  // A tenth of memory divided by kWatchCost, with 8192 as the floor. For example, 16 GiB gives
  // 17179869184 / 10 / 1024 = 1677721, while zero memory gives 8192.
  return std::max<int64_t>(static_cast<int64_t>(memoryBytes / 10 / kWatchCost), kLowest);
}

int64_t MachineWatchCeiling() {
  struct sysinfo info {};
  // When sysinfo fails, the memory counts as zero, so the ceiling is the 8192 floor.
  if (::sysinfo(&info) != 0) return MaxUserWatchesCeiling(0);
  return MaxUserWatchesCeiling(static_cast<uint64_t>(info.totalram) * info.mem_unit);
}

common::Result<WatchLimitRaise> increaseMaxUserWatches(std::string_view limitPath, int64_t ceiling) {
  const common::Result<int64_t> parsed = utils::ReadSysctl(limitPath);
  if (!parsed) return common::Fail(parsed.error());
  // Past the ceiling before it is multiplied: the raise cannot overflow.
  const int64_t limit = *parsed;
  if (limit >= ceiling) {
    return common::Fail(common::Wrapf(ErrWatchCeiling,
                                      "the inotify watch limit {} is at the daemon's ceiling of {} (a tenth of the "
                                      "machine's memory at 1 KiB a watch)",
                                      limit, ceiling));
  }
  // Example: 8192 becomes 12288. The limit+1 term guarantees progress where 1.5 times truncates to
  // the same value, so 1 becomes 2 and 0 becomes 1. Near the top, 1000000 with a ceiling of
  // 1200000 becomes 1200000.
  const int64_t raised = std::min(std::max(static_cast<int64_t>(static_cast<double>(limit) * 1.5), limit + 1), ceiling);
  if (auto written = utils::WriteSysctl(limitPath, raised); !written) return common::Fail(written.error());
  return WatchLimitRaise{limit, raised};
}

common::Status inotifyWatcherAddSafe(const std::function<common::Status()>& add, std::string_view directory,
                                     std::string_view limitPath, int64_t ceiling) {
  // Each pass that hits ENOSPC raises the limit before retrying. If the third add also fails that
  // way, the loop ends and the result is ErrWatchesExhausted.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto added = add();
    if (added) return {};
    const common::Error& err = added.error();
    // A vanished or unreadable directory counts as success, so the caller goes on without a watch.
    if (common::IsErrno(err, ENOENT) || isPermissionError(err)) return {};
    // Only the kernel's own "no more watches" is cured by a higher limit.
    if (err.Cause() == nullptr && common::IsErrno(err, ENOSPC)) {
      common::Result<WatchLimitRaise> raised = increaseMaxUserWatches(limitPath, ceiling);
      // At the ceiling, the error becomes ErrWatchesExhausted, which watch() handles by leaving
      // the directory unwatched.
      if (!raised && common::Is(raised.error(), ErrWatchCeiling)) {
        return common::Fail(common::Error::Wrapping(ErrWatchesExhausted, fmt::format("{}: {}", ErrWatchesExhausted.text,
                                                                                     raised.error())));
      }
      // Any other failure to raise, such as a refused write, is wrapped so that watch() can tell
      // it apart and end the first walk with it.
      if (!raised) return common::Fail(common::Error::Of(MaxUserWatchesError{raised.error()}, raised.error()));
      logging::Infof("inotify: raised the watch limit {} from {} to {}", limitPath, raised->from, raised->to);
      continue;
    }
    return common::Fail(common::Wrapf(err, "InotifyWatcher.Add({}) failed: {}", directory, err.Message()));
  }
  return common::Fail(common::Error::Wrapping(
      ErrWatchesExhausted, fmt::format("{} after raising the limit three times", ErrWatchesExhausted.text)));
}

int64_t AvailableWatches(int64_t ceiling, std::string_view hostPath, std::string_view namespacePath) {
  int64_t available = ceiling;
  common::Result<int64_t> host = utils::ReadSysctl(hostPath);
  // Only the host's root may raise the host's limit.
  if (host && ::access(std::string(hostPath).c_str(), W_OK) != 0) available = std::min(available, *host);
  // The namespace limit counts only when it is below the host's limit, or when the host's limit
  // could not be read. Example: host 8192 and namespace 16 give 16.
  if (common::Result<int64_t> ns = utils::ReadSysctl(namespacePath); ns && (!host || *ns < *host)) {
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
  const common::Result<int64_t> host = utils::ReadSysctl(hostPath);
  if (common::Result<int64_t> ns = utils::ReadSysctl(namespacePath); ns && host && *ns < *host) {
    return fmt::format("the user namespace's limit user.max_inotify_watches ({})", *ns);
  }
  return fmt::format("the host's limit fs.inotify.max_user_watches ({})",
                     host ? std::to_string(*host) : std::string("unknown"));
}

}  // namespace watcher
