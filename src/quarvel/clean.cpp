#include "quarvel/clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/file.h"
#include "quarvel/internal.h"

namespace quarvel {
namespace {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
using std::chrono::system_clock;

// Entries taken from the listing before they are handled, so a huge
// directory never costs more than one batch of names.
constexpr size_t kListingBatch = 100;

constexpr std::string_view kJobsDeletedKey = "jobs_deleted";
constexpr std::string_view kFilesNotScannedKey = "files_not_scanned";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

system_clock::time_point modificationTime(const struct stat& status) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Up to kListingBatch names of the listing (without "." and ".."); false at
// the end of the listing.
Result<bool> readBatch(DIR* dir, const std::string& dirPath, std::vector<std::string>& names) {
  names.clear();
  while (names.size() < kListingBatch) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Fail(common::PathError("readdirent", dirPath, errno));
      return false;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return true;
}

// The number of paths of the entry when it reads as a complete job. Symbolic
// links are not followed and only regular files are read, opened without
// waiting: a pipe or device put into the directory can neither stall nor
// disturb the run.
std::optional<size_t> jobPathCount(int dirFd, const std::string& name) {
  common::Fd file(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > kMaxJobFileSize) return std::nullopt;

  std::string content(static_cast<size_t>(status.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > kMaxJobFileSize) return std::nullopt;  // grew past the limit while read
      content.resize(std::min(content.size() * 2, kMaxJobFileSize + 1));
    }
    const ssize_t n = ::read(file.Get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  content.resize(filled);

  Job read;
  if (!read.UnmarshalJSON(content)) return std::nullopt;
  return read.Files.size();
}

// Deletes the entry when it is old and a complete job, and counts it.
void cleanEntry(int dirFd, const std::string& name, system_clock::time_point cutoff, CleanupStats& stats) {
  struct stat status {};
  // An entry gone since the listing (taken by the resident scanner) is skipped.
  if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (modificationTime(status) > cutoff) return;
  const std::optional<size_t> paths = jobPathCount(dirFd, name);
  if (!paths) return;
  stats.FilesNotScanned += static_cast<uint32_t>(*paths);
  // A job that cannot be deleted still counts: its paths were never scanned.
  (void)::unlinkat(dirFd, name.c_str(), 0);
  ++stats.JobsDeleted;
}

// A count member: a whole number from 0 to 2^32-1; null or missing is 0.
Result<uint32_t> countMember(const nlohmann::json& document, std::string_view key) {
  const auto member = document.find(key);
  if (member == document.end() || member->is_null()) return 0u;
  if (!member->is_number_unsigned() || member->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return Fail(common::Errorf("json: cannot unmarshal {} {} into cleanup stats field {} of type uint32",
                               member->type_name(), member->dump(), key));
  }
  return static_cast<uint32_t>(member->get<uint64_t>());
}

}  // namespace

void CleanupStats::Add(const CleanupStats& other) {
  JobsDeleted += other.JobsDeleted;  // unsigned: wraps at 2^32
  FilesNotScanned += other.FilesNotScanned;
  StartTime = other.StartTime;
  Duration = other.Duration;
}

CleanupResult DeleteOldNotifyJobs(system_clock::time_point cutoff, std::string_view dir) {
  const std::string dirPath(dir);
  CleanupResult result;
  common::Fd dirFd(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    result.error = common::PathError("open", dirPath, errno);
    return result;
  }
  DirHandle listing(::fdopendir(dirFd.Get()));
  if (!listing) {
    result.error = common::PathError("fdopendir", dirPath, errno);
    return result;
  }
  (void)dirFd.Release();  // the listing owns it now

  result.stats.StartTime = system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> names;
  names.reserve(kListingBatch);
  for (bool more = true; more;) {
    Result<bool> listed = readBatch(listing.get(), dirPath, names);
    for (const std::string& name : names) cleanEntry(::dirfd(listing.get()), name, cutoff, result.stats);
    if (!listed) {
      result.error = listed.error();
      break;
    }
    more = *listed;
  }
  result.stats.Duration = std::chrono::steady_clock::now() - started;
  return result;
}

Result<CleanupStats> ReadCleanupStats(std::string_view path) {
  Result<std::string> content = common::ReadFile(path);
  if (!content) return Fail(content.error());
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*content);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(parseErrorText(e.what())));
  }
  if (!document.is_object()) {
    return Fail(common::Errorf("json: cannot unmarshal {} into cleanup stats", document.type_name()));
  }
  Result<uint32_t> jobsDeleted = countMember(document, kJobsDeletedKey);
  if (!jobsDeleted) return Fail(jobsDeleted.error());
  Result<uint32_t> filesNotScanned = countMember(document, kFilesNotScannedKey);
  if (!filesNotScanned) return Fail(filesNotScanned.error());
  CleanupStats stats;
  stats.JobsDeleted = *jobsDeleted;
  stats.FilesNotScanned = *filesNotScanned;
  return stats;
}

Status WriteCleanupStats(std::string_view path, const CleanupStats& stats) {
  const std::string filePath(path);
  common::Fd file(::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return Fail(common::PathError("open", filePath, errno));
  const std::string content = fmt::format(R"({{"{}":{},"{}":{}}})"
                                          "\n",
                                          kJobsDeletedKey, stats.JobsDeleted, kFilesNotScannedKey,
                                          stats.FilesNotScanned);
  if (Status written = common::WriteAll(file.Get(), content, filePath); !written) return written;
  (void)file.Close();
  return {};
}

}  // namespace quarvel
