// A unix datagram socket bound by a test where a program sends: the resident
// scanner's socket, or a syslog socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/fd.h"

namespace testing_support {

class DatagramListener {
 public:
  // Binds path, creating its parent directories.
  static common::Result<DatagramListener> Bind(const std::string& path);

  // The next datagram, or nothing when none arrives within timeout (zero: only
  // one already queued).
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Unbinds by closing the socket; the socket file stays, with nobody behind it.
  void Close() { socket_.Reset(); }

  const std::string& Path() const { return path_; }
  int Get() const { return socket_.Get(); }

 private:
  DatagramListener(std::string path, common::Fd socket) : path_(std::move(path)), socket_(std::move(socket)) {}
  std::string path_;
  common::Fd socket_;
};

}  // namespace testing_support
