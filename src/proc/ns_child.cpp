#include "proc/ns_child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "proc/procfs.h"

namespace proc {
namespace {

// Everything from here to the routines runs in the forked child as well: only
// system calls and plain memory access.

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// One message line built in a fixed buffer and written with one write.
class Message {
 public:
  Message& Text(const char* text) {
    while (*text != '\0' && length_ < sizeof buffer_) buffer_[length_++] = *text++;
    return *this;
  }
  Message& Number(unsigned value) {
    char digits[16];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && length_ < sizeof buffer_) buffer_[length_++] = digits[--count];
    return *this;
  }
  // The system's text for errnum. strerrordesc_np only looks up a static table,
  // unlike strerror, which may translate and allocate.
  Message& ErrnoText(int errnum) {
    if (const char* text = ::strerrordesc_np(errnum)) return Text(text);
    return Text("Unknown error ").Number(static_cast<unsigned>(errnum));
  }
  void WriteLine(int fd) {
    if (length_ == sizeof buffer_) --length_;
    buffer_[length_++] = '\n';
    WriteAll(fd, buffer_, length_);
  }

 private:
  char buffer_[512];
  size_t length_ = 0;
};

void WriteError(int fd, const char* prefix, int errnum) { Message().Text(prefix).ErrnoText(errnum).WriteLine(fd); }

// A buffer of mapped memory that doubles in place or moves.
class ChildBuffer {
 public:
  static constexpr size_t kInitialSize = 4096;

  bool Init() {
    void* memory = ::mmap(nullptr, kInitialSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    data_ = static_cast<char*>(memory);
    size_ = kInitialSize;
    return true;
  }
  bool Double() {
    void* memory = ::mremap(data_, size_, size_ * 2, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) return false;
    data_ = static_cast<char*>(memory);
    size_ *= 2;
    return true;
  }
  char* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Reads the mount table of the namespace the child is in into buffer; gives the
// bytes read. procDir is the proc file system the child saw before it entered
// any namespace (or -1): there the child's own entry always exists, whereas a
// namespace's own /proc may belong to a PID namespace the child is not part of.
size_t ReadMountTable(int procDir, ChildBuffer& buffer, int messageFd) {
  const int table = procDir >= 0 ? ::openat(procDir, "self/mountinfo", O_RDONLY | O_CLOEXEC)
                                 : ::open(kChildMountInfo, O_RDONLY | O_CLOEXEC);
  if (table < 0) {
    WriteError(messageFd, "read_ns_mountinfo: open /proc/self/mountinfo failed: ", errno);
    return 0;
  }
  size_t length = 0;
  int failure = 0;
  for (;;) {
    const ssize_t n = ::read(table, buffer.Data() + length, buffer.Size() - length);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
    // Keeping at least half the buffer free leaves room for the next read and
    // for the record's closing zero byte.
    if (2 * length > buffer.Size() && !buffer.Double()) {
      failure = ENOMEM;
      break;
    }
  }
  ::close(table);
  if (failure != 0) {
    WriteError(messageFd, "read_ns_mountinfo: readall on /proc/self/mountinfo failed: ", failure);
    if (failure == ENOMEM) ::_exit(kChildOutOfMemory);
  }
  return length;
}

[[noreturn]] void ReadMountTablesChild(int outputFd, int messageFd, const int32_t* namespaceFds, int count) {
  ChildBuffer buffer;
  if (!buffer.Init()) {
    WriteError(messageFd, "read_ns_mountinfo: buffer_init failed with: ", ENOMEM);
    ::_exit(kChildOutOfMemory);
  }
  const int procDir = ::open(kChildProcfs, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int k = 0; k < count; ++k) {
    size_t length = 0;
    // The child stays in the namespace it entered last and enters the next from there.
    if (::setns(namespaceFds[k], CLONE_NEWNS) != 0) {
      WriteError(messageFd, "read_ns_mountinfo: setns failed with: ", errno);
    } else {
      length = ReadMountTable(procDir, buffer, messageFd);
    }
    if (k + 1 < count) buffer.Data()[length++] = '\0';
    WriteAll(outputFd, buffer.Data(), length);
  }
  ::_exit(0);
}

[[noreturn]] void MarkChild(int messageFd, int fanotifyFd, int namespaceFd, const char* const* paths, int count) {
  if (::setns(namespaceFd, CLONE_NEWNS) != 0) {
    WriteError(messageFd, "setns failed with: ", errno);
    ::_exit(kChildSetnsFailed);
  }
  for (int k = 0; k < count; ++k) {
    if (::fanotify_mark(fanotifyFd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, AT_FDCWD, paths[k]) != 0 &&
        errno != ENOENT) {  // the mount point is gone: nothing to mark
      WriteError(messageFd, "fanotify_mark failed with: ", errno);
    }
  }
  ::_exit(0);
}

// The parent's side after fork: the routine's result for the child's end.
int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int read_ns_mountinfo(int outputFd, int messageFd, const int32_t* namespaceFds, int count) noexcept {
  const pid_t pid = ::fork();
  if (pid == 0) ReadMountTablesChild(outputFd, messageFd, namespaceFds, count);
  const int forkErrno = errno;
  ::close(outputFd);
  ::close(messageFd);
  if (pid < 0) return forkErrno;
  return WaitChild(pid);
}

int fanotify_mark_ns(int messageFd, int fanotifyFd, int namespaceFd, const char* const* paths, int count) noexcept {
  const pid_t pid = ::fork();
  if (pid == 0) MarkChild(messageFd, fanotifyFd, namespaceFd, paths, count);
  const int forkErrno = errno;
  ::close(messageFd);
  if (pid < 0) return forkErrno;
  return WaitChild(pid);
}

}  // namespace proc
