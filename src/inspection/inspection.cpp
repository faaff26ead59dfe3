#include "inspection/inspection.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "utils/files.h"

namespace inspection {

namespace {

constexpr int kOpenFlags = utils::kInspectionOpenFlags | O_NOFOLLOW;

// ---- The plain system calls, each returning a result as the ring gives it (-errno).

int plainOpen(const char* path) {
  const int fd = utils::OpenForInspection(path, O_NOFOLLOW);
  return fd >= 0 ? fd : -errno;
}

int plainStatus(int fd, struct stat& status) { return ::fstat(fd, &status) == 0 ? 0 : -errno; }

void plainPathStatus(const char* path, PathStatus& result) {
  result = PathStatus{};
  if (::lstat(path, &result.Status) != 0) result.Error = errno;
}

// From offset 0, not from the file position: a read at the position takes the
// file's lock, shared by every task of the process.
size_t plainRead(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void inspectPlainly(const char* path, Inspected& result, size_t headerSize) {
  result = Inspected{};
  const int fd = plainOpen(path);
  if (fd < 0) {
    result.OpenError = -fd;
    return;
  }
  result.StatusError = -plainStatus(fd, result.Status);
  if (result.StatusError == 0 && S_ISREG(result.Status.st_mode)) {
    result.HeaderSize = plainRead(fd, result.Header.data(), headerSize);
  }
  ::close(fd);
}

class PlainInspector final : public Inspector {
 public:
  PlainInspector(size_t headerSize, std::string way) : headerSize_(headerSize), way_(std::move(way)) {}
  std::string Way() const override { return way_; }
  void Inspect(std::span<const char* const> paths, std::span<Inspected> results) override {
    for (size_t i = 0; i < paths.size(); ++i) inspectPlainly(paths[i], results[i], headerSize_);
  }
  void ReadAndClose(std::span<const OpenFile> files, std::span<Inspected> results) override {
    for (size_t i = 0; i < files.size(); ++i) {
      results[i] = Inspected{};
      if (files[i].read) results[i].HeaderSize = plainRead(files[i].fd, results[i].Header.data(), headerSize_);
      ::close(files[i].fd);
    }
  }
  void StatusOfPaths(std::span<const char* const> paths, std::span<PathStatus> results) override {
    for (size_t i = 0; i < paths.size(); ++i) plainPathStatus(paths[i], results[i]);
  }

 private:
  const size_t headerSize_;
  const std::string way_;
};

// ---- The ring.

// Files a submission takes: one open or status request each, or a read
// linked to a close. Paths whose status alone is asked take a request each.
constexpr size_t kChunk = 64;
constexpr unsigned kRingEntries = 2 * kChunk;
constexpr size_t kPathChunk = kRingEntries;
// A request that never completed, because the ring broke before the kernel took it.
constexpr int kPending = INT_MIN;

constexpr uint8_t opcodeOf(Request request) {
  switch (request) {
    case Request::Open:
      return IORING_OP_OPENAT;
    case Request::Status:
      return IORING_OP_STATX;
    case Request::Read:
      return IORING_OP_READ;
    case Request::Close:
      return IORING_OP_CLOSE;
  }
  return IORING_OP_NOP;
}
constexpr Request kRequests[] = {Request::Open, Request::Status, Request::Read, Request::Close};

// The answers of a kernel that does not do a request (an older one, or a
// filter in front of it); the plain call then tells the file's own answer.
bool refusal(int result) { return result == -EINVAL || result == -EOPNOTSUPP || result == -EPERM; }

// Each file takes three submissions: the opens; the status of each opened
// descriptor (statx on the descriptor itself, so the status is the opened
// file's, whatever the name leads to by now); the first bytes of each
// regular file, each read linked to its descriptor's close, and the close of
// every other. Only regular files are read, so the read cannot be linked
// to the open: what the status says decides it. The opens make ordinary
// descriptors, not the ring's direct ones, because io_uring's statx takes no
// direct descriptor, and a status taken by the path could be another file's
// once a customer swaps the name between the open and the status.
class RingInspector final : public Inspector {
 public:
  RingInspector(size_t headerSize, RefusalHandler onRefusal) : headerSize_(headerSize), onRefusal_(std::move(onRefusal)) {}
  ~RingInspector() override {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  RingInspector(const RingInspector&) = delete;
  RingInspector& operator=(const RingInspector&) = delete;

  // The reason when no ring can be had, else empty.
  std::string SetUp();

  std::string Way() const override {
    std::string way = "io_uring";
    std::string plain;
    for (Request request : kRequests) {
      if (!usable(request)) plain += (plain.empty() ? "" : ", ") + std::string(RequestName(request));
    }
    if (!plain.empty()) way += " (" + plain + " by plain system calls: not offered by the kernel)";
    return way;
  }

  void Inspect(std::span<const char* const> paths, std::span<Inspected> results) override {
    for (size_t first = 0; first < paths.size(); first += kChunk) {
      const size_t count = std::min(kChunk, paths.size() - first);
      inspectChunk(paths.subspan(first, count), results.subspan(first, count));
    }
  }

  void ReadAndClose(std::span<const OpenFile> files, std::span<Inspected> results) override {
    for (size_t first = 0; first < files.size(); first += kChunk) {
      const size_t count = std::min(kChunk, files.size() - first);
      for (size_t i = 0; i < count; ++i) {
        const OpenFile& file = files[first + i];
        results[first + i] = Inspected{};
        opened_[i] = file.fd;
        readable_[i] = file.read;
      }
      readAndCloseChunk(std::span<const int>(opened_, count), results.subspan(first, count));
    }
  }

  void StatusOfPaths(std::span<const char* const> paths, std::span<PathStatus> results) override {
    for (size_t first = 0; first < paths.size(); first += kPathChunk) {
      const size_t count = std::min(kPathChunk, paths.size() - first);
      statusOfPathsChunk(paths.subspan(first, count), results.subspan(first, count));
    }
  }

 private:
  bool usable(Request request) const { return !broken_ && !plain_[static_cast<size_t>(request)]; }
  void refuse(Request request, int error) {
    if (std::exchange(plain_[static_cast<size_t>(request)], true)) return;
    if (onRefusal_) onRefusal_(request, error);
  }
  // Submits what was prepared and waits for all of it; results[userData] takes
  // each request's result. A ring that fails to submit is given up for good:
  // what it did not take stays kPending.
  void submitAndWait(unsigned prepared, std::span<int> results);
  void inspectChunk(std::span<const char* const> paths, std::span<Inspected> results);
  // Reads the header of each descriptor that readable_ marks and closes
  // every one of them; a negative one is skipped.
  void readAndCloseChunk(std::span<const int> fds, std::span<Inspected> results);
  void statusOfPathsChunk(std::span<const char* const> paths, std::span<PathStatus> results);
  // The system call itself: the library's wrappers of these two are missing
  // from some distributions' builds of it.
  int registerRing(unsigned opcode, void* arg, unsigned count) {
    return static_cast<int>(::syscall(__NR_io_uring_register, ring_.ring_fd, opcode, arg, count));
  }

  io_uring ring_{};
  bool ready_ = false;
  bool broken_ = false;
  bool plain_[std::size(kRequests)] = {};
  const size_t headerSize_;
  const RefusalHandler onRefusal_;
  // One chunk's worth, kept between batches.
  int opened_[kChunk];
  bool readable_[kChunk];
  int done_[kRingEntries];
  struct statx statx_[kPathChunk];
};

std::string RingInspector::SetUp() {
  io_uring_params params{};
  // Disabled until the restrictions below are in place.
  params.flags = IORING_SETUP_R_DISABLED | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
  int err = io_uring_queue_init_params(kRingEntries, &ring_, &params);
  if (err == -EINVAL) {  // flags an older kernel does not know
    params = {};
    params.flags = IORING_SETUP_R_DISABLED;
    err = io_uring_queue_init_params(kRingEntries, &ring_, &params);
  }
  if (err < 0) return "io_uring_setup: " + common::ErrnoText(-err);
  ready_ = true;

  io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
  if (probe == nullptr) return "io_uring_register(IORING_REGISTER_PROBE) failed";
  std::vector<io_uring_restriction> allowed;
  for (Request request : kRequests) {
    if (io_uring_opcode_supported(probe, opcodeOf(request))) {
      io_uring_restriction r{};
      r.opcode = IORING_RESTRICTION_SQE_OP;
      r.sqe_op = opcodeOf(request);
      allowed.push_back(r);
    } else {
      plain_[static_cast<size_t>(request)] = true;
    }
  }
  io_uring_free_probe(probe);
  if (allowed.empty()) return "the kernel's io_uring offers none of open, status, read and close";
  // The ring does only what inspection needs, whoever gets hold of it.
  io_uring_restriction links{};
  links.opcode = IORING_RESTRICTION_SQE_FLAGS_ALLOWED;
  links.sqe_flags = IOSQE_IO_HARDLINK;
  allowed.push_back(links);
  if (registerRing(IORING_REGISTER_RESTRICTIONS, allowed.data(), static_cast<unsigned>(allowed.size())) != 0) {
    return "io_uring_register(IORING_REGISTER_RESTRICTIONS): " + common::ErrnoText(errno);
  }
  if (registerRing(IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) {
    return "io_uring_register(IORING_REGISTER_ENABLE_RINGS): " + common::ErrnoText(errno);
  }
  return {};
}

void RingInspector::submitAndWait(unsigned prepared, std::span<int> results) {
  std::fill(results.begin(), results.end(), kPending);
  unsigned submitted = 0;
  while (submitted < prepared) {
    const int n = io_uring_submit_and_wait(&ring_, prepared - submitted);
    if (n == -EINTR || n == -EAGAIN || n == -EBUSY) continue;
    if (n <= 0) {
      // The requests it did not take are never taken: the ring goes, once
      // what it took has completed.
      broken_ = true;
      break;
    }
    submitted += static_cast<unsigned>(n);
  }
  for (unsigned seen = 0; seen < submitted; ++seen) {
    io_uring_cqe* cqe = nullptr;
    int err;
    do {
      err = io_uring_wait_cqe(&ring_, &cqe);
    } while (err == -EINTR);
    if (err < 0) {
      broken_ = true;  // cannot happen with requests in flight; never waits for ever
      break;
    }
    const uint64_t index = io_uring_cqe_get_data64(cqe);
    if (index < results.size()) results[index] = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
  }
  if (broken_) {
    io_uring_queue_exit(&ring_);
    ready_ = false;
  }
}

void RingInspector::inspectChunk(std::span<const char* const> paths, std::span<Inspected> results) {
  const size_t count = paths.size();
  for (size_t i = 0; i < count; ++i) results[i] = Inspected{};

  // The opens.
  std::span<int> opens(opened_, count);
  if (usable(Request::Open)) {
    for (size_t i = 0; i < count; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_openat(sqe, AT_FDCWD, paths[i], kOpenFlags | O_NOATIME, 0);
      io_uring_sqe_set_data64(sqe, i);
    }
    submitAndWait(static_cast<unsigned>(count), opens);
  } else {
    std::fill(opens.begin(), opens.end(), kPending);
  }
  for (size_t i = 0; i < count; ++i) {
    int& fd = opens[i];
    // EPERM is also the access time of another user's file, which the plain
    // open leaves alone.
    if (fd == kPending || refusal(fd)) {
      const int ringResult = fd;
      fd = plainOpen(paths[i]);
      if (fd >= 0 && ringResult != kPending && ringResult != -EPERM) refuse(Request::Open, -ringResult);
    }
    if (fd < 0) results[i].OpenError = -fd;
  }

  // The status of each opened file.
  std::span<int> statuses(done_, count);
  std::fill(statuses.begin(), statuses.end(), kPending);
  if (usable(Request::Status)) {
    unsigned prepared = 0;
    for (size_t i = 0; i < count; ++i) {
      if (opens[i] < 0) continue;
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_statx(sqe, opens[i], "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &statx_[i]);
      io_uring_sqe_set_data64(sqe, i);
      ++prepared;
    }
    if (prepared > 0) submitAndWait(prepared, statuses);
  }
  for (size_t i = 0; i < count; ++i) {
    if (opens[i] < 0) continue;
    if (statuses[i] == 0) {
      results[i].Status = utils::StatOfStatx(statx_[i]);
      continue;
    }
    const int ringResult = statuses[i];
    if (ringResult != kPending && !refusal(ringResult)) {
      results[i].StatusError = -ringResult;
      continue;
    }
    results[i].StatusError = -plainStatus(opens[i], results[i].Status);
    if (results[i].StatusError == 0 && ringResult != kPending) refuse(Request::Status, -ringResult);
  }

  for (size_t i = 0; i < count; ++i) {
    readable_[i] = opens[i] >= 0 && results[i].StatusError == 0 && S_ISREG(results[i].Status.st_mode);
  }
  readAndCloseChunk(opens, results);
}

// The headers, and every close. A read linked to its close by a hard link:
// the close comes whatever the read gave.
void RingInspector::readAndCloseChunk(std::span<const int> fds, std::span<Inspected> results) {
  const size_t count = fds.size();
  std::span<int> readsAndCloses(done_, 2 * count);
  std::fill(readsAndCloses.begin(), readsAndCloses.end(), kPending);
  const bool readInRing = usable(Request::Read);
  const bool closeInRing = usable(Request::Close);
  unsigned prepared = 0;
  for (size_t i = 0; i < count; ++i) {
    if (fds[i] < 0) continue;
    if (readable_[i] && !readInRing) results[i].HeaderSize = plainRead(fds[i], results[i].Header.data(), headerSize_);
    if (readable_[i] && readInRing) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_read(sqe, fds[i], results[i].Header.data(), static_cast<unsigned>(headerSize_), 0);
      io_uring_sqe_set_data64(sqe, 2 * i);
      if (closeInRing) sqe->flags |= IOSQE_IO_HARDLINK;
      ++prepared;
    }
    if (closeInRing) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_close(sqe, fds[i]);
      io_uring_sqe_set_data64(sqe, 2 * i + 1);
      ++prepared;
    }
  }
  if (prepared > 0) submitAndWait(prepared, readsAndCloses);
  for (size_t i = 0; i < count; ++i) {
    if (fds[i] < 0) continue;
    const int read = readsAndCloses[2 * i];
    if (read > 0) {
      results[i].HeaderSize = static_cast<size_t>(read);
    } else if (read == kPending && readInRing && readable_[i] && readsAndCloses[2 * i + 1] == kPending) {
      // Never taken by a ring that broke: the descriptor is still open.
      results[i].HeaderSize = plainRead(fds[i], results[i].Header.data(), headerSize_);
    }
    // A close that never ran, or was cancelled, leaves the descriptor open.
    const int closed = readsAndCloses[2 * i + 1];
    if (closed == kPending || closed == -ECANCELED) ::close(fds[i]);
  }
}

// statx by the path, no final link followed: one request each, all in one
// submission. io_uring hands them to its worker thread, which costs the
// daemon less than a system call per path.
void RingInspector::statusOfPathsChunk(std::span<const char* const> paths, std::span<PathStatus> results) {
  const size_t count = paths.size();
  std::span<int> statuses(done_, count);
  std::fill(statuses.begin(), statuses.end(), kPending);
  if (usable(Request::Status)) {
    for (size_t i = 0; i < count; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      io_uring_prep_statx(sqe, AT_FDCWD, paths[i], AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS,
                          &statx_[i]);
      io_uring_sqe_set_data64(sqe, i);
    }
    submitAndWait(static_cast<unsigned>(count), statuses);
  }
  for (size_t i = 0; i < count; ++i) {
    const int ringResult = statuses[i];
    results[i] = PathStatus{};
    if (ringResult == 0) {
      results[i].Status = utils::StatOfStatx(statx_[i]);
    } else if (ringResult != kPending && !refusal(ringResult)) {
      results[i].Error = -ringResult;
    } else {
      plainPathStatus(paths[i], results[i]);
      if (results[i].Error == 0 && ringResult != kPending) refuse(Request::Status, -ringResult);
    }
  }
}

}  // namespace

std::string_view RequestName(Request request) {
  switch (request) {
    case Request::Open:
      return "open";
    case Request::Status:
      return "status";
    case Request::Read:
      return "read";
    case Request::Close:
      return "close";
  }
  return "unknown";
}

bool PlainWayForced() {
  const char* forced = std::getenv(kPlainVariable);
  return forced != nullptr && *forced != '\0' && std::string_view(forced) != "0";
}

std::unique_ptr<Inspector> NewPlainInspector(size_t headerSize) {
  return std::make_unique<PlainInspector>(std::min(headerSize, kMaxHeaderSize), "plain system calls");
}

std::unique_ptr<Inspector> NewInspector(size_t headerSize, Inspector::RefusalHandler onRefusal) {
  headerSize = std::min(headerSize, kMaxHeaderSize);
  if (PlainWayForced()) {
    return std::make_unique<PlainInspector>(headerSize,
                                            std::string("plain system calls (") + kPlainVariable + " is set)");
  }
  auto ring = std::make_unique<RingInspector>(headerSize, std::move(onRefusal));
  if (std::string reason = ring->SetUp(); !reason.empty()) {
    return std::make_unique<PlainInspector>(headerSize, "plain system calls (" + reason + ")");
  }
  return ring;
}

}  // namespace inspection
