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

// A mount namespace: a read-only descriptor of its ns/mnt file, owned by
// whoever holds the value, and its mount table.
struct NamespaceMountInfo {
  common::Fd Fd;
  std::vector<MountInfo> Info;
};

// Keyed by the inode number of the namespace.
using NamespaceMountInfos = std::map<uint64_t, NamespaceMountInfo>;

// The inode number of the daemon's own mount namespace (<procfs>/self/ns/mnt).
common::Result<uint64_t> GetSelfNamespace();
common::Result<uint64_t> GetSelfNamespace(std::string_view procfs);

// The mount tables of every mount namespace other than the daemon's own, one
// entry per namespace, represented by the first process found in it. A
// namespace whose table cannot be parsed is left out; one whose table cannot
// be read has an entry without mounts (and its failure is reported). With no
// other namespace the result is empty and no child is started.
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
