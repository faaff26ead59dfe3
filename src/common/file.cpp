/*
 * Opens, reads and writes whole files by descriptor, naming the step and the path in each error
 * through PathError. Open adds read-only, close-on-exec and no-controlling-terminal flags to every
 * open. ReadAll reads to end of file under a byte cap: ReadFile passes the largest size_t, while
 * ReadRegularFile first checks the file type and size with fstat. ReplaceFile writes a temporary
 * file beside the target and renames it over the target.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace common {

namespace {

Result<Fd> Open(std::string_view path, int flags) {
  const std::string name(path);
  // O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags));
  if (!fd) return Fail(PathError("open", path, errno));
  return fd;
}

Error TooLarge(std::string_view path, size_t maxBytes) {
  return Wrapf(Error(ErrFileTooLarge), "read {}: {} (more than {} bytes)", path, ErrFileTooLarge.text, maxBytes);
}

// The rest of fd up to its end; more than maxBytes is an error.
Result<std::string> ReadAll(const Fd& fd, std::string_view path, size_t maxBytes) {
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return content;
    // Comparing against the room left avoids overflowing content.size() + n when maxBytes is the
    // largest size_t. With maxBytes 100, content 90 and n 20, 20 > 10 fails before anything is
    // appended.
    if (static_cast<size_t>(n) > maxBytes - content.size()) return Fail(TooLarge(path, maxBytes));
    content.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

Result<Fd> OpenFile(std::string_view path) { return Open(path, 0); }

Result<std::string> ReadFile(std::string_view path) {
  Result<Fd> fd = OpenFile(path);
  if (!fd) return Fail(fd.error());
  return ReadAll(*fd, path, std::numeric_limits<size_t>::max());
}

Result<std::string> ReadRegularFile(std::string_view path, size_t maxBytes) {
  // O_NONBLOCK stays set for the reads below; on a regular file it changes nothing.
  Result<Fd> fd = Open(path, O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  struct stat status {};
  if (::fstat(fd->Get(), &status) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) {
    return Fail(Wrapf(Error(ErrNotRegularFile), "read {}: {}", path, ErrNotRegularFile.text));
  }
  // A file already larger than the cap is refused before any byte is read.
  if (static_cast<uintmax_t>(status.st_size) > maxBytes) return Fail(TooLarge(path, maxBytes));
  // Read to the end all the same: the file may grow meanwhile.
  return ReadAll(*fd, path, maxBytes);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // A short write only advances past the bytes written; the loop writes the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status ReplaceFile(std::string_view path, std::string_view data, mode_t mode) {
  const std::string finalPath(path);
  const std::string tempPath = finalPath + ".tmp";
  // ENOENT means there was no temporary file left to remove.
  if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlink", tempPath, errno));
  // O_EXCL with O_NOFOLLOW fails if anything, a symbolic link included, reappears under the name
  // after the unlink.
  Fd fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(PathError("open", tempPath, errno));
  auto discard = [&](Error err) {
    (void)::unlink(tempPath.c_str());
    return Fail(std::move(err));
  };
  // open applies the umask to mode; fchmod does not.
  if (::fchmod(fd.Get(), mode) != 0) return discard(PathError("chmod", tempPath, errno));
  if (Status written = WriteAll(fd.Get(), data, tempPath); !written) return discard(written.error());
  // The close error's errno is rewrapped so the text reads "close <path>.tmp: ...".
  if (Status closed = fd.Close(); !closed) return discard(PathError("close", tempPath, closed.error().Errno()));
  // rename replaces the target in one step, so readers see the old file or the new one.
  if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) return discard(PathError("rename", tempPath, errno));
  return {};
}

}  // namespace common
