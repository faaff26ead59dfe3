/*
 * Sends log lines to a local syslog daemon over a Unix socket. Dial computes the priority and
 * connects. Connect tries each socket path in turn, datagram first and then stream, keeps the
 * first that connects and records whether it is a stream. Write formats "<priority>time tag[pid]:
 * message" and sends it under the mutex; after a failed send it reconnects once and tries again.
 */
#include "common/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

namespace common {
namespace {

Result<Fd> ConnectUnix(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size check leaves room in sun_path for the terminating zero, which the zero-initialised
  // address already holds.
  if (path.size() >= sizeof address.sun_path) return Fail(Error::New("syslog socket path too long: " + path));
  std::memcpy(address.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno(errno, "socket"));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Error::FromErrno(errno, "dial " + path));
  }
  // A syslog daemon that stops reading must not stall every task that logs:
  // past this wait a line fails (and is dropped) instead of blocking.
  const timeval sendTimeout{1, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  return fd;
}

}  // namespace

SyslogWriter::SyslogWriter(std::string tag, int priority, std::vector<std::string> sockets)
    : tag_(std::move(tag)), priority_(priority), sockets_(std::move(sockets)) {}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::string tag, int facility, int severity,
                                                         const std::vector<std::string>& sockets) {
  // The priority is facility times 8 plus severity: facility 3 and severity 6 give 30.
  std::unique_ptr<SyslogWriter> writer(new SyslogWriter(std::move(tag), facility * 8 + severity, sockets));
  Status connected = writer->Connect();
  if (!connected) return Fail(connected.error());
  return writer;
}

Status SyslogWriter::Connect() {
  // Only the error of the last attempt is kept for the report.
  std::optional<Error> last;
  for (const std::string& path : sockets_) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      Result<Fd> fd = ConnectUnix(path, type);
      if (fd) {
        socket_ = std::move(*fd);
        stream_ = type == SOCK_STREAM;
        return {};
      }
      last = fd.error();
    }
  }
  if (last) return Fail(Wrap(*last, "unix syslog delivery error"));
  // Reached only when the list of socket paths is empty.
  return Fail(Error::New("unix syslog delivery error"));
}

Status SyslogWriter::Write(std::string_view message) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The time is local, with the day of the month padded with a space.
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  const std::string line = fmt::format("<{}>{} {}[{}]: {}", priority_, stamp, tag_, ::getpid(), message);

  // The line is formatted before the lock is taken, so only the socket use and any reconnect are
  // serialised.
  std::lock_guard lock(mutex_);
  Status sent = Send(line);
  if (sent) return {};
  // The syslog daemon may have restarted (or was away at the last write):
  // reconnect once and retry.
  socket_.Reset();
  // When reconnecting fails, the error of the first send is returned, not the connect error.
  if (!Connect()) return sent;
  return Send(line);
}

Status SyslogWriter::Send(std::string_view line) {
  if (!socket_) return Fail(Error::New("syslog write: not connected"));
  // A stream socket needs a delimiter between messages; a datagram is one.
  std::string framed;
  if (stream_) {
    framed.assign(line);
    framed += '\n';
    line = framed;
  }
  while (!line.empty()) {
    // MSG_NOSIGNAL makes a closed stream peer give EPIPE instead of raising SIGPIPE.
    const ssize_t sent = ::send(socket_.Get(), line.data(), line.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return Fail(Error::FromErrno(errno, "syslog write"));
    // A datagram is sent whole or fails, so partial sends and the loop matter only on a stream
    // socket.
    line.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

}  // namespace common
