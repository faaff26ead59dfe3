/*
 * Turns fanotify's descriptors and directory identities into paths of the daemon's own mount
 * namespace. OwnMounts is built from this namespace's mount table and fed file-system ids as entry
 * marks are placed; it chooses, per device, the mount that files are named through. OwnPath and
 * ResolveDirectory reopen a file by its handle through that mount. They accept a path only when
 * lstat shows it leads to the same device and inode. DirectoryPaths caches resolved directory
 * paths by identity.
 */
#include "watcher/fanotify_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "kernmon/fanotify.h"
#include "kernmon/file_handles.h"
#include "proc/mount_monitor.h"
#include "utils/files.h"
#include "watcher/fanotify_watcher.h"

namespace watcher {

namespace {

// The suffix the kernel appends to a descriptor's path once its name has been unlinked.
constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

std::optional<dev_t> DeviceOfMount(const proc::MountInfo& mount) {
  const std::string_view majorMinor = mount.MajorMinor;
  // For example, "8:1" gives makedev(8, 1). A missing colon, or an empty or non-numeric part,
  // gives no device.
  const size_t colon = majorMinor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned int major = 0;
  unsigned int minor = 0;
  const std::string_view majorText = majorMinor.substr(0, colon);
  const std::string_view minorText = majorMinor.substr(colon + 1);
  if (std::from_chars(majorText.data(), majorText.data() + majorText.size(), major).ec != std::errc() ||
      std::from_chars(minorText.data(), minorText.data() + minorText.size(), minor).ec != std::errc()) {
    return std::nullopt;
  }
  return makedev(major, minor);
}

namespace {

// The same device and inode mean the same file, whatever path reached it.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether path names, in this namespace and without following a final
// link, the file whose status is given.
bool names(const std::string& path, const struct stat& file) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && sameFile(status, file);
}

// A descriptor of the mount point, checked to be a mount of the file system
// of device. open_by_handle_at takes no O_PATH descriptor.
common::Result<common::Fd> openMount(const std::string& mountPoint, dev_t device) {
  // This is a real read-only open, not O_PATH, because the descriptor is handed to
  // open_by_handle_at.
  common::Fd mount(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mount) return common::Fail(common::PathError("open", mountPoint, errno));
  struct stat status {};
  if (::fstat(mount.Get(), &status) != 0) return common::Fail(common::PathError("fstat", mountPoint, errno));
  // Another mount may have replaced this one since the table was read; a different device rejects
  // it.
  if (status.st_dev != device) {
    return common::Fail(common::Errorf("{} is no longer a mount of its file system", mountPoint));
  }
  return mount;
}

}  // namespace

OwnMounts OwnMounts::FromTable(const std::vector<proc::MountInfo>& table) {
  OwnMounts mounts;
  // Per device, the first entry's mount point is kept until an entry with Root "/" replaces it.
  // After that, later entries for the device are skipped. For example, a bind of a subdirectory
  // listed first loses to a later whole mount of the same device.
  std::unordered_set<dev_t> whole;  // devices whose chosen mount shows the whole file system
  for (const proc::MountInfo& entry : table) {
    // Every entry's id counts as this namespace's, even one whose device cannot be parsed.
    mounts.mountIds_.insert(static_cast<uint64_t>(entry.ID));
    const std::optional<dev_t> device = DeviceOfMount(entry);
    if (!device || whole.contains(*device)) continue;
    const bool showsWhole = entry.Root == "/";
    auto [it, added] = mounts.mounts_.emplace(*device, proc::DecodeMountPoint(entry.MountPoint));
    if (!added && showsWhole) it->second = proc::DecodeMountPoint(entry.MountPoint);
    if (showsWhole) whole.insert(*device);
  }
  return mounts;
}

const std::string* OwnMounts::MountOf(dev_t device) const {
  auto it = mounts_.find(device);
  return it == mounts_.end() ? nullptr : &it->second;
}

std::optional<dev_t> OwnMounts::DeviceOf(uint64_t fsid) const {
  auto it = devices_.find(fsid);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

common::Result<OpenFileStatus> StatusOf(int fd) {
  struct statx extended {};
  // An empty path with AT_EMPTY_PATH stats the descriptor itself; STATX_MNT_ID also asks for its
  // mount id.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &extended) != 0) {
    return common::Fail(common::Error::FromErrno(errno, "statx"));
  }
  OpenFileStatus status;
  status.Stat = utils::StatOfStatx(extended);
  // MountId stays empty when the kernel does not report it, and OwnPath then keeps the path.
  if ((extended.stx_mask & STATX_MNT_ID) != 0) status.MountId = extended.stx_mnt_id;
  return status;
}

std::string OwnPath(const OwnMounts& mounts, int fd, std::string path, const OpenFileStatus& status) {
  const bool removed = path.ends_with(kDeleted);
  // A live name opened through one of this namespace's mounts is already a path here.
  if (!removed && (!status.MountId || mounts.IsOwnMount(*status.MountId))) return path;
  // A mount of another namespace that stands where ours does (a copy of our
  // mounts) names the same file by the same path.
  if (!removed && names(path, status.Stat)) return path;
  // From here on, any step that fails falls back to the path as given.
  const std::string* mountPoint = mounts.MountOf(status.Stat.st_dev);
  if (mountPoint == nullptr) return path;
  common::Result<std::string> identity = kernmon::IdentityOf(fd);
  if (!identity) return path;
  common::Result<common::Fd> mount = openMount(*mountPoint, status.Stat.st_dev);
  if (!mount) return path;
  const kernmon::FileIdentity id{std::as_bytes(std::span(identity->data(), identity->size()))};
  common::Result<common::Fd> file = kernmon::OpenByIdentity(mount->Get(), id, O_PATH);
  if (!file) return path;
  common::Result<std::string> own = kernmon::ResolveFdPath(file->Get());
  // The re-resolved path is used only if it names the very file the event opened.
  if (!own || !names(*own, status.Stat)) return path;
  return std::move(*own);
}

common::Result<OpenDirectory> ResolveDirectory(const OwnMounts& mounts, const kernmon::FileIdentity& identity) {
  // The fsid maps to a device only after markEntries has recorded it for that file system.
  const std::optional<dev_t> device = mounts.DeviceOf(identity.Fsid());
  const std::string* mountPoint = device ? mounts.MountOf(*device) : nullptr;
  if (mountPoint == nullptr) return common::Fail(common::Errorf("no mount of file system {:x}", identity.Fsid()));
  common::Result<common::Fd> mount = openMount(*mountPoint, *device);
  if (!mount) return common::Fail(mount.error());
  common::Result<common::Fd> dir = kernmon::OpenByIdentity(mount->Get(), identity, O_PATH | O_DIRECTORY);
  if (!dir) return common::Fail(dir.error());
  common::Result<std::string> path = kernmon::ResolveFdPath(dir->Get());
  if (!path) return common::Fail(path.error());
  // A directory removed since the event is reported as ENOENT.
  if (path->ends_with(kDeleted)) return common::Fail(common::PathError("open", *path, ENOENT));
  // A directory outside what the mount shows has no path in this namespace.
  struct stat status {};
  if (::fstat(dir->Get(), &status) != 0) return common::Fail(common::PathError("fstat", *path, errno));
  if (!names(*path, status)) return common::Fail(common::Errorf("{} is not reachable in this mount namespace", *path));
  return OpenDirectory{std::move(*dir), std::move(*path)};
}

const std::string* DirectoryPaths::Find(std::string_view identity) const {
  auto it = paths_.find(identity);
  return it == paths_.end() ? nullptr : &it->second;
}

void DirectoryPaths::Add(std::string_view identity, std::string path) {
  // At capacity the whole cache is dropped rather than one entry, so it never holds more than
  // kCapacity paths.
  if (paths_.size() >= kCapacity) paths_.clear();
  paths_.insert_or_assign(std::string(identity), std::move(path));
}

}  // namespace watcher
