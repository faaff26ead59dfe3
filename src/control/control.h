// The daemon's control socket: root's way to ask the running daemon what it
// does (velmo-realtime-avctl). A unix stream socket in a directory only root
// may enter, the socket itself mode 0600, and each peer's credentials checked
// as well: one request line per connection, one reply, then the close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/fd.h"

namespace control {

inline constexpr std::string_view kSocketPath = "/run/velmo-realtime-av/control.sock";

// The longest request line; a longer one is refused unread.
inline constexpr size_t kMaxRequestBytes = 8192;
// How long a peer may take to send its request: one that says nothing
// cannot hold the next asker for longer.
inline constexpr std::chrono::seconds kRequestTimeout{2};

// The reply to one request line (without its line end).
using Handler = std::function<std::string(std::string_view request)>;

class Server {
 public:
  // Binds path (its directory made 0700 when missing, a stale socket
  // replaced) and answers from a task of its own until destroyed.
  static common::Result<std::unique_ptr<Server>> Start(std::string path, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  Server(std::string path, common::Fd listening, common::Pipe wake, Handler handler);
  void serve();
  void answer(int connection);

  std::string path_;
  common::Fd listening_;
  common::Pipe wake_;
  Handler handler_;
  std::jthread task_;
};

// Sends one request to the server at path and gives its whole reply.
common::Result<std::string> Ask(const std::string& path, std::string_view request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace control
