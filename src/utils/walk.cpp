#include "utils/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace utils {

namespace {

// An open directory: its entry names are read once, all together, as
// '\0'-terminated texts one after another.
class Directory {
 public:
  Directory() = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }

  // Opens the entry name of the directory parentFd, or path when parentFd is
  // AT_FDCWD; gives the errno of a failure, 0 on success.
  int Open(int parentFd, const char* name) {
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    return 0;
  }

  int Fd() const { return ::dirfd(dir_); }

  // Gives the errno of a failed read, 0 on success.
  int ReadNames(std::string& names) {
    names.clear();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) return errno;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.append(name);
      names.push_back('\0');
    }
  }

 private:
  DIR* dir_ = nullptr;
};

common::Status walk(const std::string& path, int parentFd, const char* name, const struct stat& status,
                    const WalkFunc& visitor) {
  if (!S_ISDIR(status.st_mode)) return visitor(path, &status, nullptr);

  Directory dir;
  if (const int err = dir.Open(parentFd, name); err != 0) {
    const common::Error openError = common::PathError("open", path, err);
    return visitor(path, &status, &openError);
  }
  if (auto result = visitor(path, &status, nullptr); !result) return result;

  std::string names;
  if (const int err = dir.ReadNames(names); err != 0) {
    if (err == ENOENT) return {};
    const common::Error readError = common::PathError("readdirent", path, err);
    return visitor(path, nullptr, &readError);
  }

  std::string entryPath = path;
  if (entryPath.empty() || entryPath.back() != '/') entryPath += '/';
  const size_t prefix = entryPath.size();
  for (size_t at = 0; at < names.size();) {
    const char* entryName = names.c_str() + at;
    const size_t length = std::strlen(entryName);
    at += length + 1;
    entryPath.resize(prefix);
    entryPath.append(entryName, length);

    struct stat entryStatus;
    if (::fstatat(dir.Fd(), entryName, &entryStatus, AT_SYMLINK_NOFOLLOW) != 0) {
      const common::Error statError = common::PathError("lstat", entryPath, errno);
      auto result = visitor(entryPath, nullptr, &statError);
      if (!result && !common::Is(result.error(), SkipDir)) return result;
      continue;
    }
    auto result = walk(entryPath, dir.Fd(), entryName, entryStatus, visitor);
    if (!result && !(S_ISDIR(entryStatus.st_mode) && common::Is(result.error(), SkipDir))) return result;
  }
  return {};
}

}  // namespace

common::Status Walk(const std::string& root, const WalkFunc& visitor) {
  struct stat status;
  common::Status result;
  if (::lstat(root.c_str(), &status) != 0) {
    const common::Error statError = common::PathError("lstat", root, errno);
    result = visitor(root, nullptr, &statError);
  } else {
    result = walk(root, AT_FDCWD, root.c_str(), status, visitor);
  }
  if (!result && common::Is(result.error(), SkipDir)) return {};
  return result;
}

}  // namespace utils
