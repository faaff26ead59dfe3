// Looks at a batch of written files at once: each is opened the way
// utils::OpenForInspection opens it (no final link followed, no blocking on a
// FIFO, access time untouched), its status is taken through the opened
// descriptor, the first bytes of a regular file are read, and the descriptor
// is closed. Through io_uring where the kernel offers it, one submission per
// step for the whole batch instead of four system calls per file; by those
// plain system calls wherever the ring, or one kind of its requests, cannot
// be had. Files that come already open, as fanotify's do, get only the read
// and the close. The status of many paths themselves, as lstat gives it,
// goes the same way.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace inspection {

// Set and neither empty nor "0": files are inspected by the plain system
// calls, whatever the kernel offers.
inline constexpr char kPlainVariable[] = "IO_URING_DISABLED";
bool PlainWayForced();

// The most header bytes an inspection reads.
inline constexpr size_t kMaxHeaderSize = 64;

// What one file's inspection found.
struct Inspected {
  int OpenError = 0;    // errno of the open; nothing else is set when not 0
  int StatusError = 0;  // errno of the status through the descriptor
  struct stat Status {};
  std::array<char, kMaxHeaderSize> Header{};
  size_t HeaderSize = 0;  // read from regular files only; 0 when the read failed
  std::string_view HeaderView() const { return {Header.data(), HeaderSize}; }
};

// The status of a path itself: a final link is not followed.
struct PathStatus {
  int Error = 0;  // errno; Status is set when 0
  struct stat Status {};
};

// The kinds of request a batch makes; each falls back to its plain system
// call on its own.
enum class Request { Open, Status, Read, Close };
std::string_view RequestName(Request request);

class Inspector {
 public:
  // Called when the ring refuses a kind of request that the plain call then
  // did (an older kernel, a filter): from then on that kind goes plain.
  using RefusalHandler = std::function<void(Request, int error)>;

  virtual ~Inspector() = default;
  // One line for the log: how files are inspected, and why so.
  virtual std::string Way() const = 0;
  // Inspects paths[i] into results[i] (results has at least paths.size()
  // elements), reading at most the header size given at creation. Used by
  // one task at a time.
  virtual void Inspect(std::span<const char* const> paths, std::span<Inspected> results) = 0;

  // A descriptor someone else opened and took the status of; read is set
  // for a regular file.
  struct OpenFile {
    int fd;
    bool read;
  };
  // Reads the header of each file that asks for it into results[i] (only
  // the header is set) and closes every descriptor: they are the call's.
  virtual void ReadAndClose(std::span<const OpenFile> files, std::span<Inspected> results) = 0;

  // The status of each of paths into results[i], as lstat gives it.
  virtual void StatusOfPaths(std::span<const char* const> paths, std::span<PathStatus> results) = 0;
};

// Probes once: an io_uring inspector when a ring can be set up that offers
// the requests (those it does not offer go plain), the plain one otherwise
// or when kPlainVariable says so.
std::unique_ptr<Inspector> NewInspector(size_t headerSize, Inspector::RefusalHandler onRefusal = {});
// The plain system calls only.
std::unique_ptr<Inspector> NewPlainInspector(size_t headerSize);

}  // namespace inspection
