/*
 * Binds a nonblocking unix datagram socket at a path and returns one datagram per Receive call,
 * using poll to wait until a deadline. Bind creates the parent directories first, so a test can
 * bind into an empty tmpfs.
 */
#include "support/datagram_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/text.h"

namespace testing_support {

using common::Error;
using common::Fail;

common::Result<DatagramListener> DatagramListener::Bind(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(common::DirName(path), ec);
  if (ec) return Fail(common::Errorf("mkdir {}: {}", common::DirName(path), ec.message()));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep a terminating zero, which the zeroed address supplies, so a path as long as
  // the array itself is refused.
  if (path.size() >= sizeof address.sun_path) return Fail(Error::FromErrno(ENAMETOOLONG, "bind " + path));
  std::memcpy(address.sun_path, path.data(), path.size());
  common::Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return Fail(Error::FromErrno(errno, "socket"));
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(Error::FromErrno(errno, "bind " + path));
  }
  return DatagramListener(path, std::move(socket));
}

std::optional<std::string> DatagramListener::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char buffer[65536];
    const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (n >= 0) return std::string(buffer, static_cast<size_t>(n));
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    // Rounded up, so a remainder below one millisecond still polls once instead of giving up; the
    // poll result is ignored because the loop just tries recv again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{socket_.Get(), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

}  // namespace testing_support
