/*
 * Names the back-ends, builds FileInfo records from a status, and reads file headers for the
 * events a back-end sends.
 */
#include "watcher/watcher.h"

#include <unistd.h>

#include <cerrno>

namespace watcher {

std::string_view APIName(API api) {
  switch (api) {
    case API::Inotify: return "inotify";
    case API::Fanotify: return "fanotify";
    case API::FCAPI: return "fcapi";
    case API::FCAPIDirect: return "fcapi_direct";
  }
  return "unknown";
}

FileInfo MakeFileInfo(const struct stat& status) {
  // Example: 5 s and 20 ns give 5'000'000'020.
  return FileInfo{static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec, status};
}

FileHeader ReadHeader(int fd) {
  FileHeader header;
  ssize_t n;
  do {
    n = ::pread(fd, header.Bytes.data(), header.Bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A failed read and an empty file both give Size 0.
  header.Size = n > 0 ? static_cast<size_t>(n) : 0;
  return header;
}

}  // namespace watcher
