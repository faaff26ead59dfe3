#include "utils/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "utils/files.h"

namespace utils {

namespace {

// The file type a directory listing gives, or 0 when it gives none.
mode_t typeFromListing(unsigned char type) {
  switch (type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

}  // namespace

common::Result<struct stat> WalkEntry::Status() const {
  if (!status_) {
    struct stat status;
    if (::fstatat(dirFd_, name_, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return common::Fail(common::PathError("lstat", *path_, errno));
    }
    status_ = status;
  }
  return *status_;
}

// One walk: the listing buffer is shared by all levels, as each level copies
// its entries out before it visits them.
class Walker {
 public:
  explicit Walker(const WalkFunc& visitor) : visitor_(visitor) {}

  common::Status Root(const std::string& root, RootLink rootLink) {
    struct stat status;
    if (::lstat(root.c_str(), &status) != 0) {
      const common::Error statError = common::PathError("lstat", root, errno);
      return visitor_(root, nullptr, &statError);
    }
    const bool follow = rootLink == RootLink::Followed && S_ISLNK(status.st_mode);
    if (follow && ::stat(root.c_str(), &status) != 0) {
      const common::Error statError = common::PathError("stat", root, errno);
      return visitor_(root, nullptr, &statError);
    }
    WalkEntry entry(AT_FDCWD, root.c_str(), root, status.st_mode & S_IFMT);
    entry.status_ = status;
    entry.throughLink_ = follow;
    return walk(entry, 0);
  }

 private:
  common::Status walk(const WalkEntry& entry, size_t level) {
    const std::string& path = *entry.path_;
    if (!entry.IsDir()) return visitor_(path, &entry, nullptr);

    // Listing a directory leaves its access time alone, as inspecting a file
    // does: a walk of a whole hosting tree would otherwise write every
    // directory's inode.
    const int noFollow = entry.throughLink_ ? 0 : O_NOFOLLOW;
    common::Fd dir(OpenForInspectionAt(entry.dirFd_, entry.name_, O_DIRECTORY | noFollow));
    if (!dir) {
      const common::Error openError = common::PathError("open", path, errno);
      return visitor_(path, &entry, &openError);
    }
    if (auto result = visitor_(path, &entry, nullptr); !result) return result;

    // Entries as: the listing's type byte (DT_UNKNOWN when none), name, '\0'.
    std::string entries;
    if (const int err = readEntries(dir.Get(), entries); err != 0) {
      if (err == ENOENT) return {};
      const common::Error readError = common::PathError("readdirent", path, err);
      return visitor_(path, nullptr, &readError);
    }
    // Below the levels kept open the entries are reached by their paths.
    const bool byPath = level + 1 >= kWalkOpenLevels;
    if (byPath) (void)dir.Close();

    std::string entryPath = path;
    if (entryPath.empty() || entryPath.back() != '/') entryPath += '/';
    const size_t prefix = entryPath.size();
    for (size_t at = 0; at < entries.size();) {
      const mode_t type = typeFromListing(static_cast<unsigned char>(entries[at]));
      const char* name = entries.c_str() + at + 1;
      const size_t length = std::strlen(name);
      at += length + 2;
      entryPath.resize(prefix);
      entryPath.append(name, length);

      WalkEntry child = byPath ? WalkEntry(AT_FDCWD, entryPath.c_str(), entryPath, type)
                               : WalkEntry(dir.Get(), name, entryPath, type);
      if (type == 0) {
        // The file system does not tell types in its listings: ask for the status.
        auto status = child.Status();
        if (!status) {
          auto result = visitor_(entryPath, nullptr, &status.error());
          if (!result && !common::Is(result.error(), SkipDir)) return result;
          continue;
        }
        child.type_ = status->st_mode & S_IFMT;
      }
      auto result = walk(child, level + 1);
      if (!result && !(child.IsDir() && common::Is(result.error(), SkipDir))) return result;
    }
    return {};
  }

  // Reads every entry but "." and ".."; gives the errno of a failed read, 0 on success.
  int readEntries(int fd, std::string& entries) {
    buffer_.resize(32 * 1024);
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* record = reinterpret_cast<const dirent64*>(buffer_.data() + offset);
        offset += record->d_reclen;
        const std::string_view name = record->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(static_cast<char>(record->d_type));
        entries.append(name);
        entries.push_back('\0');
      }
    }
  }

  const WalkFunc& visitor_;
  std::vector<char> buffer_;
};

common::Status Walk(const std::string& root, const WalkFunc& visitor, RootLink rootLink) {
  Walker walker(visitor);
  auto result = walker.Root(root, rootLink);
  if (!result && common::Is(result.error(), SkipDir)) return {};
  return result;
}

}  // namespace utils
