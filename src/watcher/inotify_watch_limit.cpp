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

std::string DirectoryNotWatchedError::Message() const {
  return fmt::format(
      "inotify: cannot watch {}: {}; raise fs.inotify.max_user_watches (now {}) to watch it; it is tried again every "
      "{} s",
      Directory, Reason, Limit, kUnwatchedRetryPeriod.count());
}

}  // namespace watcher
