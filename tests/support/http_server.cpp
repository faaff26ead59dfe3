/*
 * Serves HTTP on a loopback port from one thread: serve accepts connections one at a time, and
 * handle reads a request until its head and its Content-Length body have arrived, records it,
 * offers it on received_, then writes the scripted answer or stays silent. Every wait goes through
 * waitReadable, which also watches the wake pipe; the destructor closes the pipe's write end, so
 * the blocked poll returns and the thread ends. answer_ and requests_ are shared under mutex_.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace testing_support {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Parses the request line and headers of head (without the blank line).
HttpRequest ParseHead(const std::string& head) {
  HttpRequest request;
  size_t start = 0;
  bool first = true;
  // Lines are split on CRLF, and a last line without one runs to the end. The first line is split
  // on spaces: "GET /x HTTP/1.1" gives method "GET" and target "/x".
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      const size_t space = line.find(' ');
      request.method = line.substr(0, space);
      const size_t second = line.find(' ', space + 1);
      request.target = line.substr(space + 1, second - space - 1);
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    // Lines without a colon are skipped; names are lower-cased so that lookups ignore case, and a
    // repeated name keeps its last value.
    if (colon == std::string::npos) continue;
    size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    request.headers[Lower(line.substr(0, colon))] = line.substr(value);
  }
  return request;
}

}  // namespace

HttpServer::HttpServer() {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port zero, so the kernel picks a free port, which getsockname reads
  // back.
  EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener_.Get(), 16), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  common::Result<common::Pipe> pipe = common::MakePipe();
  EXPECT_TRUE(pipe.has_value());
  if (pipe) wake_ = std::move(*pipe);
  thread_ = std::jthread([this] { serve(); });
}

HttpServer::~HttpServer() {
  wake_.write.Reset();  // the reader sees end of file: stop
  thread_.join();
}

std::string HttpServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpServer::Answer(HttpAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::optional<HttpRequest> HttpServer::NextRequest(std::chrono::milliseconds timeout) {
  std::optional<HttpRequest> request;
  common::Timer timer(timeout);
  common::Select()
      .Recv(received_, [&](std::optional<HttpRequest> got) { request = std::move(got); })
      .OnTimer(timer, [] {})
      .Wait();
  return request;
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::waitReadable(int fd) const {
  pollfd fds[] = {{fd, POLLIN, 0}, {wake_.read.Get(), POLLIN, 0}};
  int ready;
  while ((ready = ::poll(fds, 2, -1)) < 0 && errno == EINTR) {
  }
  // False when poll fails with anything but EINTR, or when the wake pipe is readable; end of file
  // on it takes priority even if fd is ready too.
  return ready > 0 && fds[1].revents == 0;
}

void HttpServer::serve() {
  while (waitReadable(listener_.Get())) {
    common::Fd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) handle(std::move(connection));
  }
}

void HttpServer::handle(common::Fd connection) {
  std::string data;
  size_t headEnd = std::string::npos;
  size_t length = 0;
  char buffer[16384];
  // Reads until the blank line after the head appears, then until headEnd + 4 + Content-Length
  // bytes are in: a head ending at 100 with length 10 needs 114 bytes. End of file or an error
  // drops the request without recording it.
  while (headEnd == std::string::npos || data.size() < headEnd + 4 + length) {
    if (!waitReadable(connection.Get())) return;
    const ssize_t got = ::read(connection.Get(), buffer, sizeof buffer);
    if (got <= 0) return;
    data.append(buffer, static_cast<size_t>(got));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      const HttpRequest head = ParseHead(data.substr(0, headEnd));
      const auto found = head.headers.find("content-length");
      // A missing or unparsable Content-Length gives zero, and so an empty body.
      length = found == head.headers.end() ? 0 : std::strtoul(found->second.c_str(), nullptr, 10);
    }
  }
  HttpRequest request = ParseHead(data.substr(0, headEnd));
  request.body = data.substr(headEnd + 4, length);
  request.received = std::chrono::steady_clock::now();
  HttpAnswer answer;
  {
    std::lock_guard lock(mutex_);
    // The answer is copied under the lock, so a concurrent Answer affects only later requests.
    answer = answer_;
    requests_.push_back(request);
  }
  // Beyond the channel's room requests are only kept.
  common::Select().Send(received_, request, [](bool) {}).Default([] {}).Wait();
  if (answer.silent) {
    // Until the client hangs up (its time-out) or the server stops.
    while (waitReadable(connection.Get()) && ::read(connection.Get(), buffer, sizeof buffer) > 0) {
    }
    return;
  }
  const std::string response = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                           answer.status, answer.body.size(), answer.body);
  (void)!::write(connection.Get(), response.data(), response.size());
}

}  // namespace testing_support
