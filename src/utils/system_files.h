// The fixed system files and tools module utils reads. Every function that
// reads one takes its path as a parameter defaulting to the constant here, so
// tests can point it at a file of their own.
#pragma once

#include <string_view>

namespace utils {

inline constexpr std::string_view LoginDefsPath = "/etc/login.defs";
inline constexpr std::string_view OsReleasePath = "/etc/os-release";
// Read only when OsReleasePath cannot be opened.
inline constexpr std::string_view SystemReleasePath = "/etc/system-release";
inline constexpr std::string_view KernelReleasePath = "/proc/sys/kernel/osrelease";
inline constexpr std::string_view GetconfPath = "/usr/bin/getconf";

}  // namespace utils
