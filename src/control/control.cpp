/*
 * Runs a root-only request and reply service on a unix stream socket, and the client that queries
 * it. Server::Start prepares the directory and the socket, then starts a task of its own that runs
 * serve. serve waits in poll on the listening socket and a wake pipe, and hands each connection to
 * answer and the handler, one at a time. The destructor writes to the pipe to end that wait, joins
 * the task, then removes the socket path. Ask connects, sends one line and reads until the server
 * closes.
 */
#include "control/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "logging/capture.h"
#include "logging/logging.h"

namespace control {
namespace {

// A path as long as sun_path or longer is refused, so the zero-initialized array always keeps a
// terminating zero byte after the copied path.
common::Result<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return common::Fail(common::Errorf("socket path {} is too long", common::Quote(path)));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

common::Status SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  // Splits the millisecond count into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  const timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  // Both directions get the limit, so a recv or send that times out fails instead of blocking.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return common::Fail(common::Error::FromErrno(errno, "setsockopt"));
  }
  return {};
}

void SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE, which
    // would end the process.
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the peer went, or stopped reading: nothing to tell it
    text.remove_prefix(static_cast<size_t>(sent));
  }
}

}  // namespace

common::Result<std::unique_ptr<Server>> Server::Start(std::string path, Handler handler) {
  // The address is checked first, so a path that is too long fails before anything on disk is
  // touched.
  common::Result<sockaddr_un> address = AddressOf(path);
  if (!address) return common::Fail(address.error());
  const std::string dir = common::DirName(path);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::Fail(common::PathError("mkdir", dir, errno));
  }
  // Whoever made it, only root may enter it.
  if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
    return common::Fail(common::PathError("chmod", dir, errno));
  }
  common::Fd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) return common::Fail(common::Error::FromErrno(errno, "socket"));
  (void)::unlink(path.c_str());
  if (::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return common::Fail(common::PathError("bind", path, errno));
  }
  // The mode is set before listen, so no peer can connect while the socket has other permissions.
  if (::chmod(path.c_str(), 0600) != 0) return common::Fail(common::PathError("chmod", path, errno));
  if (::listen(listening.Get(), 16) != 0) return common::Fail(common::Error::FromErrno(errno, "listen"));
  common::Result<common::Pipe> wake = common::MakePipe(O_NONBLOCK);
  if (!wake) return common::Fail(wake.error());
  std::unique_ptr<Server> server(new Server(std::move(path), std::move(listening), std::move(*wake), std::move(handler)));
  // The task holds a raw pointer; it stays valid because the destructor joins the task before any
  // member is destroyed.
  server->task_ = std::jthread([raw = server.get()] { logging::RunTask([raw] { raw->serve(); }); });
  return server;
}

Server::Server(std::string path, common::Fd listening, common::Pipe wake, Handler handler)
    : path_(std::move(path)), listening_(std::move(listening)), wake_(std::move(wake)), handler_(std::move(handler)) {}

Server::~Server() {
  (void)!::write(wake_.write.Get(), "x", 1);
  if (task_.joinable()) task_.join();
  (void)::unlink(path_.c_str());
}

void Server::serve() {
  for (;;) {
    pollfd ready[2] = {{.fd = listening_.Get(), .events = POLLIN, .revents = 0},
                       {.fd = wake_.read.Get(), .events = POLLIN, .revents = 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logging::Errorf("control socket: poll: {}", common::ErrnoText(errno));
      return;
    }
    // A wake byte ends the loop even when a connection is waiting too; the byte is never read.
    if (ready[1].revents != 0) return;
    // The listening socket is nonblocking, so a peer that left between poll and accept gives a
    // failed accept, and the loop polls again; the accepted socket is blocking and depends on its
    // timeouts.
    const common::Fd connection(::accept4(listening_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Connections are answered one by one on this task, so a slow handler delays every other
    // asker.
    if (connection) answer(connection.Get());
  }
}

void Server::answer(int connection) {
  if (!SetTimeouts(connection, kRequestTimeout)) return;
  // The request is taken before any reply, refusals too: a close with
  // unread bytes would reset the connection and lose the reply.
  std::string request;
  char buffer[1024];
  // Reading stops at the first newline, at the peer's close or timeout, or once more than
  // kMaxRequestBytes are held; each recv adds up to 1024 bytes, so request can reach
  // kMaxRequestBytes + 1024 bytes.
  while (request.find('\n') == std::string::npos && request.size() <= kMaxRequestBytes) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  // Only a peer running as uid 0 is served; a failed credential lookup is refused too.
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
    SendAll(connection, "refused: root only\n");
    return;
  }
  const size_t end = request.find('\n');
  if (end == std::string::npos) {
    // A request longer than kMaxRequestBytes with no newline is refused; a shorter one without a
    // newline means a timeout or a close, and gets no reply.
    if (request.size() > kMaxRequestBytes) SendAll(connection, "refused: request too long\n");
    return;  // otherwise silent or gone
  }
  // Bytes after the first newline are dropped: the handler sees only the first line, without its
  // newline.
  request.resize(end);
  SendAll(connection, handler_(request) + "\n");
}

common::Result<std::string> Ask(const std::string& path, std::string_view request, std::chrono::milliseconds timeout) {
  common::Result<sockaddr_un> address = AddressOf(path);
  if (!address) return common::Fail(address.error());
  common::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return common::Fail(common::Error::FromErrno(errno, "socket"));
  if (common::Status set = SetTimeouts(socket.Get(), timeout); !set) return common::Fail(set.error());
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return common::Fail(common::PathError("connect", path, errno));
  }
  const std::string line = std::string(request) + "\n";
  // The line goes out in a single send call; a partial send counts as a failure.
  if (::send(socket.Get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return common::Fail(common::PathError("send", path, errno));
  }
  std::string reply;
  char buffer[4096];
  // The reply ends when the server closes, so the loop reads to end of stream; a timeout shows up
  // as a recv error.
  for (;;) {
    const ssize_t got = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return common::Fail(common::PathError("recv", path, errno));
    if (got == 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  // Removes the one trailing newline that the server appends.
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

}  // namespace control
