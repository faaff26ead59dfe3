/*
 * Writes notify jobs for the resident scanner and signals it. CreateNotifyJob draws a random UUID
 * name, appendJobJSON encodes the paths as base64 strings in one JSON object, and createJob writes
 * that object under a temporary name and renames it into place. Notify dials the scanner's unix
 * datagram socket and sends one byte. The probes check only that the socket can be dialled and
 * that the job directory exists. Job::UnmarshalJSON decodes the same form back into paths.
 */
#include "quarvel/job.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/text.h"
#include "quarvel/internal.h"

namespace quarvel {
namespace {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

constexpr std::string_view kJobOpen = R"({"files":[)";
constexpr std::string_view kJobClose = "]}";
constexpr char kNotification = '1';

// Appends {"files":["<base64>",...]} and, when asked, the line end, with one
// allocation: base64 texts never need JSON escapes.
void appendJobJSON(std::span<const std::string> paths, bool lineEnd, std::string& out) {
  size_t size = kJobOpen.size() + kJobClose.size() + (lineEnd ? 1 : 0);
  // Each path is budgeted two quotes plus one comma, which is one byte more than needed. For two
  // 3-byte paths the budget is 12 + 2·7 = 26 while 25 bytes are written.
  for (const std::string& path : paths) size += common::Base64EncodedLength(path.size()) + 3;  // "", or ]
  // start is captured before the resize, so the job text follows whatever out already held. The
  // callback's return value sets the final length.
  out.resize_and_overwrite(out.size() + size, [&, start = out.size()](char* data, size_t) {
    char* at = data + start;
    at = std::copy(kJobOpen.begin(), kJobOpen.end(), at);
    for (size_t k = 0; k < paths.size(); ++k) {
      if (k > 0) *at++ = ',';
      *at++ = '"';
      at = common::Base64EncodeTo(paths[k], at);
      *at++ = '"';
    }
    at = std::copy(kJobClose.begin(), kJobClose.end(), at);
    if (lineEnd) *at++ = '\n';
    // This drops the one spare byte that was budgeted for a comma.
    return static_cast<size_t>(at - data);
  });
}

// Without a random source no job name can be made, and every later job would
// fail the same way: the process ends. Written straight to standard error
// because this module links no logger (ftp-upload-scan has only its own).
[[noreturn]] void dieWithoutRandomSource(int errnum) {
  const std::string line =
      common::LocalTimestamp() + "can't make a notify job name: getrandom: " + common::ErrnoText(errnum) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

// A random version-4 UUID in canonical lower-case form, followed by ".notify_job".
std::string newJobName() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop fills the rest. With flags 0 it may
    // block until the system's entropy pool is ready.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      dieWithoutRandomSource(errno);
    }
    filled += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(36 + jobSuffix.size());
  for (size_t k = 0; k < sizeof bytes; ++k) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4 dashes
    // make 36 characters.
    if (k == 4 || k == 6 || k == 8 || k == 10) name += '-';
    name += kHex[bytes[k] >> 4];
    name += kHex[bytes[k] & 0x0F];
  }
  name += jobSuffix;
  return name;
}

// Error texts follow those the resident scanner's other clients print:
// "dial unixgram <path>: connect: <reason>".
Result<common::Fd> dialUnixgram(const std::string& path) {
  const std::string op = fmt::format("dial unixgram {}", path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-initialised, so a path shorter than sun_path keeps its terminating zero. A
  // path that fills sun_path leaves no room for the zero and is rejected with EINVAL.
  if (path.size() >= sizeof address.sun_path) return Fail(Error::FromErrno(EINVAL, op + ": connect"));
  std::memcpy(address.sun_path, path.data(), path.size());

  common::Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return Fail(Error::FromErrno(errno, op + ": socket"));
  // The limit is split into seconds and microseconds, so 1500 ms would give {1, 500000}.
  const timeval sendLimit{notifySendTimeoutMillis / 1000, (notifySendTimeoutMillis % 1000) * 1000};
  // SO_SNDTIMEO bounds how long send may block when the peer's queue is full; a timed-out send
  // fails and is reported by Notify.
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0) {
    return Fail(Error::FromErrno(errno, op + ": setsockopt"));
  }
  // Connecting a unix datagram socket never waits: it names the peer or fails
  // at once, well within the 100 ms a connection is allowed.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Error::FromErrno(errno, op + ": connect"));
  }
  return socket;
}

}  // namespace

std::string Job::MarshalJSON() const {
  std::string out;
  appendJobJSON(Files, false, out);
  return out;
}

// A missing or null "files" gives an empty list. Files is assigned only at the end, so on any
// error the job keeps its old paths.
Status Job::UnmarshalJSON(std::string_view data) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(parseErrorText(e.what())));
  }
  if (!document.is_object()) {
    return Fail(common::Errorf("json: cannot unmarshal {} into a notify job", document.type_name()));
  }
  std::vector<std::string> files;
  if (const auto member = document.find("files"); member != document.end() && !member->is_null()) {
    if (!member->is_array()) {
      return Fail(common::Errorf("json: cannot unmarshal {} into notify job field files", member->type_name()));
    }
    files.reserve(member->size());
    for (const nlohmann::json& text : *member) {
      if (!text.is_string()) {
        return Fail(common::Errorf("json: cannot unmarshal {} into a path of notify job field files", text.type_name()));
      }
      // One string that is not valid base64 fails the whole job.
      Result<std::string> path = common::Base64Decode(text.get_ref<const std::string&>());
      if (!path) return Fail(path.error());
      files.push_back(std::move(*path));
    }
  }
  Files = std::move(files);
  return {};
}

Status CreateNotifyJob(std::span<const std::string> paths) { return createJob(paths, newJobName(), notifyDir); }

Status createJob(std::span<const std::string> paths, std::string_view name, std::string_view dir) {
  const std::string finalPath = common::JoinPath(dir, name);
  // The job is written under the temporary name first, so it appears under its final name only
  // once it is complete.
  const std::string tempPath = finalPath + std::string(tempSuffix);
  std::string content;
  appendJobJSON(paths, true, content);

  common::Fd file(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return Fail(common::PathError("open", tempPath, errno));
  if (Status written = common::WriteAll(file.Get(), content, tempPath); !written) {
    ::unlink(tempPath.c_str());
    return written;
  }
  // rename within one directory replaces the target in one step, so readers see either no job or
  // the whole job.
  if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(tempPath.c_str());
    return Fail(Error::FromErrno(renameError, fmt::format("rename {} {}", tempPath, finalPath)));
  }
  // The job is complete under its final name; a failed close changes nothing.
  (void)file.Close();
  return {};
}

Status Notify(std::string_view socketPath) {
  const std::string path(socketPath);
  Result<common::Fd> socket = dialUnixgram(path);
  if (!socket) return Fail(common::Wrap(socket.error(), "can't dial"));
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. Sends
    // interrupted by a signal are retried.
    sent = ::send(socket->Get(), &kNotification, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // Any result other than 1 is reported with errno from the last send.
  if (sent != 1) {
    return Fail(common::Wrap(Error::FromErrno(errno, fmt::format("write unixgram @->{}: write", path)), "write error"));
  }
  return {};
}

// Dialling only: nothing is sent, so success just means the socket path accepts a connect.
Status ProbeResidentScanner(std::string_view socketPath) {
  Result<common::Fd> socket = dialUnixgram(std::string(socketPath));
  if (!socket) return Fail(common::Wrap(socket.error(), "can't dial"));
  return {};
}

Status ProbeJobDirectory(std::string_view dir) {
  const std::string path(dir);
  struct stat status {};
  // stat follows symbolic links, so a link to a directory passes. An existing non-directory is
  // reported as ENOTDIR.
  const int error = ::stat(path.c_str(), &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
  if (error != 0) return Fail(common::Wrapf(common::PathError("stat", path, error), "job directory missing: {}", path));
  return {};
}

}  // namespace quarvel
