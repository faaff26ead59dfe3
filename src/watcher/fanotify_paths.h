// How the fanotify back-end names files in the daemon's own mount namespace.
// A whole file system is marked, so its events come from every mount of it,
// also those of other namespaces (a customer's bind mount of a site made in a
// user namespace of their own, a service's private copy of the mounts); and
// the entry group names files by directory identity and name. Both are
// turned into paths through a mount of the file system in this namespace.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/text.h"
#include "kernmon/fanotify_records.h"
#include "proc/mountinfo.h"

namespace watcher {

// The device of a mount table's entry, from its "major:minor".
std::optional<dev_t> DeviceOfMount(const proc::MountInfo& mount);

// The mounts of the daemon's own namespace, as its mount table gave them at
// the last refresh.
class OwnMounts {
 public:
  // Which mounts are this namespace's, and for each file system the mount
  // its files are named through: one that shows the whole file system when
  // there is one, else the first.
  static OwnMounts FromTable(const std::vector<proc::MountInfo>& table);

  // Records the id that the identities of the file system of device carry.
  void AddFileSystemId(uint64_t fsid, dev_t device) { devices_[fsid] = device; }

  bool IsOwnMount(uint64_t mountId) const { return mountIds_.contains(mountId); }
  // The mount point files of the file system are named through, if this
  // namespace shows the file system.
  const std::string* MountOf(dev_t device) const;
  std::optional<dev_t> DeviceOf(uint64_t fsid) const;

 private:
  std::unordered_set<uint64_t> mountIds_;
  std::unordered_map<dev_t, std::string> mounts_;
  std::unordered_map<uint64_t, dev_t> devices_;
};

// The status of an open file with the id of the mount it was opened through.
struct OpenFileStatus {
  struct stat Stat {};
  std::optional<uint64_t> MountId;  // absent where the kernel does not tell it
};
common::Result<OpenFileStatus> StatusOf(int fd);

// The path of the file open as fd in this namespace. `path` is the one its
// descriptor gives: that of the mount it was opened through, which may be a
// mount of another namespace (where the same path names another file, or
// nothing), or that of a name since removed (a temporary file linked in under
// another name). Such a path is told again through the file's handle and this
// namespace's mount of its file system, and checked to name the same file;
// when that cannot be done (a file system this namespace does not show), the
// path is kept as it is.
std::string OwnPath(const OwnMounts& mounts, int fd, std::string path, const OpenFileStatus& status);

// A directory the entry group named, opened, with its path in this namespace.
struct OpenDirectory {
  common::Fd Fd;
  std::string Path;
};
// Opens the directory that identity names through this namespace's mount of
// its file system, and tells its path there, checked to lead to the same
// directory. ESTALE (or ENOENT) when it is gone.
common::Result<OpenDirectory> ResolveDirectory(const OwnMounts& mounts, const kernmon::FileIdentity& identity);

// Paths of directories by identity, so that a burst in one directory costs
// one resolution. Kept until any directory is moved (which changes the paths
// below it) and at each refresh (mounts may have changed), and bounded.
class DirectoryPaths {
 public:
  static constexpr size_t kCapacity = 4096;
  const std::string* Find(std::string_view identity) const;
  void Add(std::string_view identity, std::string path);
  void Clear() { paths_.clear(); }

 private:
  std::unordered_map<std::string, std::string, common::TextHash, std::equal_to<>> paths_;
};

}  // namespace watcher
