// Where the module finds the proc file system: every fixed path of the module
// and the HOST_PROCFS setting live here.
#pragma once

#include <string>
#include <string_view>

namespace proc {

// Names the root of the proc file system used for the daemon's own files, for
// a daemon that sees the host's /proc elsewhere (in a container, say).
inline constexpr char kHostProcfsVariable[] = "HOST_PROCFS";
inline constexpr std::string_view kDefaultProcfs = "/proc";

// Processes are always listed from here, whatever HOST_PROCFS says.
inline constexpr std::string_view kProcessesDir = "/proc";

// The child that entered a namespace reads its mount table from this path, in
// the proc file system it saw before entering (see ns_child.cpp).
inline constexpr char kChildProcfs[] = "/proc";
inline constexpr char kChildMountInfo[] = "/proc/self/mountinfo";

// The root that HOST_PROCFS names, cleaned; kDefaultProcfs when unset or empty.
std::string ProcfsPathFrom(const char* hostProcfs);

// The root of the proc file system, read from the environment once, at the
// first call.
const std::string& ProcfsPath();

// <procfs>/<pid>/<name>, joined and cleaned.
std::string PID(int pid, std::string_view name);
std::string PID(std::string_view procfs, int pid, std::string_view name);

}  // namespace proc
