#include "proc/mount_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/ranges.h>

#include "common/text.h"
#include "logging/logging.h"
#include "proc/ns_child.h"
#include "proc/procfs.h"

namespace proc {
namespace {

std::vector<std::string_view> NonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Reads one pipe to its end on its own task while the child runs, so a child
// that writes much never blocks on a full pipe.
class PipeDrain {
 public:
  // With reportLines, every non-empty line read is reported as an error of its own.
  PipeDrain(common::Fd readEnd, const ErrorReporter& report, bool reportLines)
      : task_([this, fd = std::move(readEnd), &report, reportLines]() mutable {
          bytes_ = ReadToEnd(fd, report);
          fd.Reset();
          if (!reportLines) return;
          for (const std::string_view line : NonEmptyLines(bytes_)) report(common::Error::New(std::string(line)));
        }) {}

  // Waits until the pipe reached its end (all write ends must be closed) and
  // gives what was read. Called once.
  std::string Take() {
    task_.join();
    return std::move(bytes_);
  }

 private:
  static std::string ReadToEnd(const common::Fd& fd, const ErrorReporter& report) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        return bytes;
      } else if (errno != EINTR) {
        report(common::Error::FromErrno(errno, "read pipe"));
        return bytes;
      }
    }
  }

  std::string bytes_;  // written by the task only, read after it ended
  std::jthread task_;  // declared last: it starts once bytes_ exists and is joined first
};

// The error for a child routine's non-zero result. The child's messages come
// first, their lines joined by "; " so the text stays one line.
common::Error ChildFailure(int result, std::string_view messages) {
  if (result == -1) return ErrFailedToCreateSubprocess;
  common::Error cause = common::Error::FromErrno(result);
  const std::string text = fmt::format("{}", fmt::join(NonEmptyLines(messages), "; "));
  if (text.empty()) return cause;  // fork failed: no message, only the system error
  return common::Wrap(std::move(cause), "{}", text);
}

// A process entry's name is a decimal number, nothing else.
std::optional<int> ParsePid(std::string_view name) {
  if (name.empty() || name.front() < '0' || name.front() > '9') return std::nullopt;
  int pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

// The processes of the directory, in the order it gives them.
common::Result<std::vector<int>> ListProcesses(std::string_view dir) {
  const std::string path(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::PathError("open", path, errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return common::Fail(common::PathError("open", path, errnum));
  }
  std::vector<int> pids;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    if (std::optional<int> pid = ParsePid(entry->d_name)) pids.push_back(*pid);
  }
  const int errnum = errno;
  ::closedir(stream);
  if (errnum != 0) return common::Fail(common::PathError("readdir", path, errnum));
  return pids;
}

// The namespace of a process's ns/mnt file, or nothing when it cannot be
// told (the process ended meanwhile, say).
std::optional<uint64_t> namespaceOf(const std::string& path, const ErrorReporter& report) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A process that ended meanwhile is no news.
    if (errno != ENOENT) logging::Tracef("open {}: {}", path, common::ErrnoText(errno));
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) {
    if (errno != ENOENT) {
      common::Error err = common::Error::FromErrno(errno, fmt::format("fstat {}", path));
      report(err);
      logging::Tracef("{}", err);
    }
    return std::nullopt;
  }
  return static_cast<uint64_t>(status.st_ino);
}

// The descriptors a child's reading needs besides the namespaces': its two
// pipes, and in the child, which shares the limit, the proc directory and the
// mount table it opens.
constexpr size_t kChildDescriptors = 6;

struct Candidate {
  uint64_t inode;
  std::vector<std::string> files;
};

// Every mount namespace other than ours, in the order of its first process,
// with the namespace files of its first processes. Each file is opened and
// closed at once.
std::vector<Candidate> OtherNamespaces(std::string_view procfs, const std::vector<int>& pids, uint64_t self,
                                       const ErrorReporter& report) {
  std::vector<Candidate> namespaces;
  std::unordered_map<uint64_t, size_t> seen{{self, SIZE_MAX}};
  for (const int pid : pids) {
    std::string path = PID(procfs, pid, "ns/mnt");
    const std::optional<uint64_t> inode = namespaceOf(path, report);
    if (!inode) continue;
    auto [it, added] = seen.emplace(*inode, namespaces.size());
    if (added) {
      namespaces.push_back({*inode, {std::move(path)}});
    } else if (it->second != SIZE_MAX && namespaces[it->second].files.size() < kNamespaceFilesKept) {
      namespaces[it->second].files.push_back(std::move(path));
    }
  }
  return namespaces;
}

// Descriptors held only to keep their numbers free for what comes later.
common::Result<std::vector<common::Fd>> setAside(size_t count) {
  std::vector<common::Fd> held;
  for (size_t k = 0; k < count; ++k) {
    common::Fd fd(::open("/", O_PATH | O_CLOEXEC));
    if (!fd) return common::Fail(common::Error::FromErrno(errno, "open"));
    held.push_back(std::move(fd));
  }
  return held;
}

common::Result<common::Fd> openNamespace(uint64_t inode, const std::vector<std::string>& files) {
  int lastErrno = ENOENT;
  for (const std::string& path : files) {
    common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      lastErrno = errno;
      continue;
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) == 0 && status.st_ino == inode) return fd;
  }
  return common::Fail(common::Error::FromErrno(lastErrno, fmt::format("open mount namespace {}", inode)));
}

}  // namespace

common::Result<uint64_t> GetSelfNamespace() { return GetSelfNamespace(ProcfsPath()); }

common::Result<uint64_t> GetSelfNamespace(std::string_view procfs) {
  const std::string path = common::JoinPath(procfs, "self/ns/mnt");
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::Fail(common::PathError("open", path, errno));
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return common::Fail(common::PathError("stat", path, errno));
  return static_cast<uint64_t>(status.st_ino);
}

common::Result<NamespaceMountInfos> ReadNamespacesMountInfo(const ErrorReporter& report) {
  return ReadNamespacesMountInfo(ProcfsPath(), kProcessesDir, report);
}

common::Result<NamespaceMountInfos> ReadNamespacesMountInfo(std::string_view procfs, std::string_view processesDir,
                                                            const ErrorReporter& report) {
  common::Result<uint64_t> self = GetSelfNamespace(procfs);
  if (!self) return common::Fail(self.error());
  common::Result<std::vector<int>> pids = ListProcesses(processesDir);
  if (!pids) return common::Fail(pids.error());

  std::vector<Candidate> namespaces = OtherNamespaces(procfs, *pids, *self, report);
  NamespaceMountInfos result;
  for (size_t next = 0; next < namespaces.size();) {
    // The descriptors of one child's namespaces, closed once it has read
    // them: kNamespacesPerChild at most, fewer when the daemon's descriptor
    // limit is near. What the child needs is set aside first, and given back
    // before it starts.
    common::Result<std::vector<common::Fd>> room = setAside(kChildDescriptors);
    if (!room) return common::Fail(room.error());
    std::vector<common::Fd> open;
    std::vector<size_t> opened;  // which namespace each descriptor is
    for (; next < namespaces.size() && open.size() < kNamespacesPerChild; ++next) {
      common::Result<common::Fd> fd = openNamespace(namespaces[next].inode, namespaces[next].files);
      if (fd) {
        open.push_back(std::move(*fd));
        opened.push_back(next);
      } else if (common::IsErrno(fd.error(), EMFILE) || common::IsErrno(fd.error(), ENFILE)) {
        if (open.empty()) return common::Fail(fd.error());
        break;  // the rest go to the next child
      }  // otherwise every process of it ended meanwhile
    }
    room->clear();
    std::vector<int> fds;
    fds.reserve(open.size());
    for (const common::Fd& fd : open) fds.push_back(fd.Get());
    common::Result<std::vector<std::string>> records = readNamespacesMountInfo(fds, report);
    if (!records) return common::Fail(records.error());
    if (records->empty()) continue;
    if (records->size() != opened.size()) return common::Fail(ErrNsContentMismatch);
    for (size_t j = 0; j < opened.size(); ++j) {
      common::Result<std::vector<MountInfo>> mounts = ParseMountInfo((*records)[j]);
      if (!mounts) continue;  // left out
      Candidate& candidate = namespaces[opened[j]];
      result.emplace(candidate.inode, NamespaceMountInfo{std::move(candidate.files), std::move(*mounts)});
    }
  }
  return result;
}

common::Result<common::Fd> OpenNamespace(uint64_t inode, const NamespaceMountInfo& ns) {
  return openNamespace(inode, ns.Files);
}

common::Result<std::vector<std::string>> readNamespacesMountInfo(const std::vector<int>& namespaceFds,
                                                                 const ErrorReporter& report) {
  if (namespaceFds.empty()) return std::vector<std::string>{};
  // Prepared before the fork: the child may not allocate.
  const std::vector<int32_t> fds(namespaceFds.begin(), namespaceFds.end());

  common::Result<common::Pipe> output = common::MakePipe();
  if (!output) return common::Fail(output.error());
  common::Result<common::Pipe> messages = common::MakePipe();
  if (!messages) return common::Fail(messages.error());

  PipeDrain outputDrain(std::move(output->read), report, false);
  PipeDrain messageDrain(std::move(messages->read), report, true);
  const int result = read_ns_mountinfo(output->write.Release(), messages->write.Release(), fds.data(),
                                       static_cast<int>(fds.size()));
  const std::string bytes = outputDrain.Take();
  const std::string messageText = messageDrain.Take();
  if (result != 0) return common::Fail(ChildFailure(result, messageText));

  std::vector<std::string> records;
  size_t start = 0;
  for (;;) {
    const size_t zero = bytes.find('\0', start);
    if (zero == std::string::npos) {
      records.push_back(bytes.substr(start));
      return records;
    }
    records.push_back(bytes.substr(start, zero - start));
    start = zero + 1;
  }
}

common::Status NamespaceFanotifyMark(int fanotifyFd, int namespaceFd, const std::vector<std::string>& paths,
                                     const ErrorReporter& report) {
  // Prepared before the fork: the child may not allocate.
  std::vector<const char*> pathArray;
  pathArray.reserve(paths.size());
  for (const std::string& path : paths) pathArray.push_back(path.c_str());

  common::Result<common::Pipe> messages = common::MakePipe();
  if (!messages) return common::Fail(messages.error());
  PipeDrain messageDrain(std::move(messages->read), report, true);
  const int result = fanotify_mark_ns(messages->write.Release(), fanotifyFd, namespaceFd, pathArray.data(),
                                      static_cast<int>(pathArray.size()));
  const std::string messageText = messageDrain.Take();
  if (result != 0) return common::Fail(ChildFailure(result, messageText));
  return {};
}

}  // namespace proc
