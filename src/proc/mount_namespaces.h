// The mount namespaces of the host: the daemon's own, the mount tables of all
// others, and fanotify marks placed inside another one. The daemon's process
// never enters another namespace itself: each operation that must runs one
// short-lived child (ns_child.h) and waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "proc/mountinfo.h"

namespace proc {

inline constexpr common::Sentinel ErrFailedToCreateSubprocess{"failed to create subprocess"};
inline constexpr common::Sentinel ErrNsContentMismatch{"number of namespaces and mount info content mismatch"};

// Receives the errors an operator should hear of that do not fail the call
// (the daemon passes its error reporter). Called from the module's reader
// tasks as well as the caller's: it must be safe to call from any thread.
using ErrorReporter = std::function<void(const common::Error&)>;

// A mount namespace: the ns/mnt files of the first processes found in it,
// through which it is opened again when it must be entered, and its mount
// table. No descriptor is kept: a host may hold more namespaces than the
// daemon may open files.
struct NamespaceMountInfo {
  std::vector<std::string> Files;
  std::vector<MountInfo> Info;
};

// How many of its processes' namespace files a namespace keeps, and how many
// namespaces one child reads: the descriptors the reading holds at once.
inline constexpr size_t kNamespaceFilesKept = 4;
inline constexpr size_t kNamespacesPerChild = 64;

// A read-only descriptor of the namespace whose ns/mnt inode is given,
// opened through the first of its files that still leads to it (its
// processes may have ended, and their numbers gone to others).
common::Result<common::Fd> OpenNamespace(uint64_t inode, const NamespaceMountInfo& ns);

// Keyed by the inode number of the namespace.
using NamespaceMountInfos = std::map<uint64_t, NamespaceMountInfo>;

// The inode number of the daemon's own mount namespace (<procfs>/self/ns/mnt).
common::Result<uint64_t> GetSelfNamespace();
common::Result<uint64_t> GetSelfNamespace(std::string_view procfs);

// The mount tables of every mount namespace other than the daemon's own, one
// entry per namespace, read by one child per kNamespacesPerChild namespaces.
// A namespace whose table cannot be parsed, or that ended meanwhile, is left
// out; one whose table cannot be read has an entry without mounts (and its
// failure is reported). With no other namespace the result is empty and no
// child is started.
common::Result<NamespaceMountInfos> ReadNamespacesMountInfo(const ErrorReporter& report);
// The same with the processes listed from processesDir and their namespace
// files taken from procfs.
common::Result<NamespaceMountInfos> ReadNamespacesMountInfo(std::string_view procfs, std::string_view processesDir,
                                                            const ErrorReporter& report);

// The mount table seen inside each namespace, one record per descriptor in
// order (empty when the namespace could not be read). Runs read_ns_mountinfo.
common::Result<std::vector<std::string>> readNamespacesMountInfo(const std::vector<int>& namespaceFds,
                                                                 const ErrorReporter& report);

// Adds a mount mark for close-after-write on each path, resolved inside the
// namespace, to the fanotify group behind fanotifyFd. Paths that do not exist
// there are skipped; other mark failures are reported but do not fail the call.
common::Status NamespaceFanotifyMark(int fanotifyFd, int namespaceFd, const std::vector<std::string>& paths,
                                     const ErrorReporter& report);

}  // namespace proc
