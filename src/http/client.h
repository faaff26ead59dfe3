// One HTTP POST at a time over libcurl, bounded by an overall time-out. Only
// http:// and https:// URLs are followed; https ones verify the server's
// certificate and name against the system's certificate store. Redirects are
// not followed: a 3xx answer is handed back like any other status.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace http {

// The request did not end within its time-out (connecting, sending or
// waiting for the answer).
inline constexpr common::Sentinel ErrTimeout{"timeout"};

// The longest answer body kept; a longer one fails the request.
inline constexpr size_t kMaxBodySize = 1 << 20;

struct Response {
  long status = 0;
  std::string body;
};

class Client {
 public:
  // timeout bounds each request as a whole.
  explicit Client(std::chrono::milliseconds timeout);

  // POSTs body to url with the given content type and extra header lines
  // ("Name: value"). Transport failures read `Post "<url>": <reason>`; a
  // time-out among them is ErrTimeout. Safe to call from several tasks.
  common::Result<Response> Post(const std::string& url, std::string_view contentType, std::string_view body,
                                const std::vector<std::string>& headers = {}) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace http
