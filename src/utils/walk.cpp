#include "utils/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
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
    const int failed =
        openFd_ >= 0 ? ::fstat(openFd_, &status) : ::fstatat(dirFd_, name_, &status, AT_SYMLINK_NOFOLLOW);
    if (failed != 0) {
      return common::Fail(common::PathError("lstat", *path_, errno));
    }
    status_ = status;
  }
  return *status_;
}

namespace {

// Reads every entry but "." and ".." as: the listing's type byte (DT_UNKNOWN
// when none), name, '\0'. Gives the errno of a failed read, 0 on success.
int readEntries(int fd, std::vector<char>& buffer, std::string& entries) {
  buffer.resize(32 * 1024);
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* record = reinterpret_cast<const dirent64*>(buffer.data() + offset);
      offset += record->d_reclen;
      const std::string_view name = record->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(static_cast<char>(record->d_type));
      entries.append(name);
      entries.push_back('\0');
    }
  }
}

}  // namespace

// One directory on the way down: its listing and how far it has been visited.
struct SteppedWalk::Level {
  common::Fd dir;       // closed below the levels kept open: its entries are reached by their paths
  std::string entries;  // as readEntries gives them
  size_t at = 0;
  std::string prefix;   // the directory's path with a final "/"
};

SteppedWalk::SteppedWalk(std::string root, RootLink rootLink) : root_(std::move(root)), rootLink_(rootLink) {}
SteppedWalk::~SteppedWalk() = default;
SteppedWalk::SteppedWalk(SteppedWalk&&) noexcept = default;
SteppedWalk& SteppedWalk::operator=(SteppedWalk&&) noexcept = default;

bool SteppedWalk::finish(common::Status result) {
  // Skipping the root, or the rest of it, ends the walk well.
  if (!result && common::Is(result.error(), SkipDir)) result = {};
  result_ = std::move(result);
  levels_.clear();
  done_ = true;
  return true;
}

common::Status SteppedWalk::enter(WalkEntry& entry) {
  const std::string& path = *entry.path_;
  if (!entry.IsDir()) return visitor_->operator()(path, &entry, nullptr);

  // Listing a directory leaves its access time alone, as inspecting a file
  // does: a walk of a whole hosting tree would otherwise write every
  // directory's inode.
  const int noFollow = entry.throughLink_ ? 0 : O_NOFOLLOW;
  common::Fd dir(OpenForInspectionAt(entry.dirFd_, entry.name_, O_DIRECTORY | noFollow));
  if (!dir) {
    const common::Error openError = common::PathError("open", path, errno);
    return (*visitor_)(path, &entry, &openError);
  }
  entry.openFd_ = dir.Get();
  common::Status visited = (*visitor_)(path, &entry, nullptr);
  entry.openFd_ = -1;
  if (!visited) return visited;

  Level level;
  if (const int err = readEntries(dir.Get(), buffer_, level.entries); err != 0) {
    if (err == ENOENT) return {};
    const common::Error readError = common::PathError("readdirent", path, err);
    return (*visitor_)(path, nullptr, &readError);
  }
  if (levels_.size() + 1 < kWalkOpenLevels) level.dir = std::move(dir);
  level.prefix = path;
  if (level.prefix.empty() || level.prefix.back() != '/') level.prefix += '/';
  levels_.push_back(std::move(level));
  return {};
}

bool SteppedWalk::Step(const WalkFunc& visitor, size_t visits) {
  if (done_) return true;
  visitor_ = &visitor;
  for (; visits > 0; --visits) {
    if (!started_) {
      started_ = true;
      struct stat status;
      if (::lstat(root_.c_str(), &status) != 0) {
        const common::Error statError = common::PathError("lstat", root_, errno);
        return finish(visitor(root_, nullptr, &statError));
      }
      const bool follow = rootLink_ == RootLink::Followed && S_ISLNK(status.st_mode);
      if (follow && ::stat(root_.c_str(), &status) != 0) {
        const common::Error statError = common::PathError("stat", root_, errno);
        return finish(visitor(root_, nullptr, &statError));
      }
      WalkEntry entry(AT_FDCWD, root_.c_str(), root_, status.st_mode & S_IFMT);
      entry.status_ = status;
      entry.throughLink_ = follow;
      if (auto result = enter(entry); !result) return finish(std::move(result));
      continue;
    }
    if (levels_.empty()) return finish({});
    Level& level = levels_.back();
    if (level.at >= level.entries.size()) {
      levels_.pop_back();
      ++visits;  // leaving a directory visits nothing
      continue;
    }
    const mode_t type = typeFromListing(static_cast<unsigned char>(level.entries[level.at]));
    const char* name = level.entries.c_str() + level.at + 1;
    const size_t length = std::strlen(name);
    level.at += length + 2;
    entryPath_ = level.prefix;
    entryPath_.append(name, length);

    WalkEntry child = level.dir ? WalkEntry(level.dir.Get(), name, entryPath_, type)
                                : WalkEntry(AT_FDCWD, entryPath_.c_str(), entryPath_, type);
    if (type == 0) {
      // The file system does not tell types in its listings: ask for the status.
      auto status = child.Status();
      if (!status) {
        auto result = visitor(entryPath_, nullptr, &status.error());
        if (!result && !common::Is(result.error(), SkipDir)) return finish(std::move(result));
        continue;
      }
      child.type_ = status->st_mode & S_IFMT;
    }
    const bool isDir = child.IsDir();
    auto result = enter(child);  // may list child as a new level: level is not used after it
    if (result) continue;
    if (!common::Is(result.error(), SkipDir)) return finish(std::move(result));
    // A directory is not entered; anything else ends the walk of the directory holding it.
    if (!isDir) levels_.pop_back();
  }
  return levels_.empty() && started_ ? finish({}) : false;
}

common::Status Walk(const std::string& root, const WalkFunc& visitor, RootLink rootLink) {
  SteppedWalk walk(root, rootLink);
  while (!walk.Step(visitor, std::numeric_limits<size_t>::max())) {
  }
  return walk.Result();
}

}  // namespace utils
