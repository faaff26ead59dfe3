/*
 * Keeps a marker file whose recent modification time stands for the command-driven back-end having
 * failed for good. Writing the marker refreshes its time, and only its time is read back.
 */
#include "watcher/filechange_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fd.h"

namespace watcher {

bool FileChangeAPIBroken(std::string_view markerPath) {
  const std::string path(markerPath);
  struct stat status {};
  // A marker that cannot be stat'ed, missing or not, counts as not broken.
  if (::stat(path.c_str(), &status) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
  // A modification time in the future gives a negative age, which passes the check.
  return std::chrono::system_clock::now() - modified <= kFileChangeAPIBrokenFor;
}

common::Status MarkFileChangeAPIBroken(std::string_view markerPath) {
  const std::string path(markerPath);
  common::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return common::Fail(common::PathError("open", path, errno));
  return file.Close();
}

}  // namespace watcher
