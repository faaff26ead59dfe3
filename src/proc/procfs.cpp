/*
 * Resolves the proc root once from HOST_PROCFS, falling back to /proc, and joins per-process paths
 * under it.
 */
#include "proc/procfs.h"

#include <cstdlib>

#include "common/text.h"

namespace proc {

std::string ProcfsPathFrom(const char* hostProcfs) {
  if (hostProcfs == nullptr || *hostProcfs == '\0') return std::string(kDefaultProcfs);
  return common::CleanPath(hostProcfs);
}

const std::string& ProcfsPath() {
  // A function-local static, so later changes to the environment are never seen.
  static const std::string path = ProcfsPathFrom(std::getenv(kHostProcfsVariable));
  return path;
}

std::string PID(int pid, std::string_view name) { return PID(ProcfsPath(), pid, name); }

std::string PID(std::string_view procfs, int pid, std::string_view name) {
  return common::JoinPath(common::JoinPath(procfs, std::to_string(pid)), name);
}

}  // namespace proc
