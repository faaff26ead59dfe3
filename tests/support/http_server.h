// A minimal HTTP/1.1 server on the loopback, standing in for the correlation
// service and the error-report collector: it records every request and gives
// the answer the test scripted, or no answer at all. One connection at a
// time, closed after its answer.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/fd.h"

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body{};
  std::chrono::steady_clock::time_point received;
};

struct HttpAnswer {
  int status = 200;
  std::string body{};
  // Keep the connection open without answering until the client gives up.
  bool silent = false;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The answer to every later request (200 with an empty body at first).
  void Answer(HttpAnswer answer);
  // The next request not yet waited for, or nullopt when none comes within timeout.
  std::optional<HttpRequest> NextRequest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every request so far.
  std::vector<HttpRequest> Requests() const;

 private:
  void serve();
  void handle(common::Fd connection);
  // Waits until fd is readable or the server stops; false on stop.
  bool waitReadable(int fd) const;

  common::Fd listener_;
  common::Pipe wake_;
  int port_ = 0;
  mutable std::mutex mutex_;
  HttpAnswer answer_;
  std::vector<HttpRequest> requests_;
  common::Chan<HttpRequest> received_{64};
  std::jthread thread_;
};

}  // namespace testing_support
