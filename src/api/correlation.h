// The correlation service's client. Each report (a method naming its kind and
// a payload) is wrapped in a request that identifies the host and the suite's
// installed version, posted as JSON to "<base URL>/api/send-message", tried
// once more after a time-out, and guarded by a circuit breaker.
//
// The request document, members in this order:
//   "rpm_ver"    the suite's firewall package version, or "unknown"
//   "license"    the host's registration record, its own text as given; {} without one
//   "method"     left out when empty
//   "payload"    the report
//   "ver"        "0.8"
//   "server_id"  the host's server identifier; left out when empty
// encoded as EncodeJSON writes it and followed by one line end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/breaker.h"
#include "common/command.h"
#include "common/error.h"
#include "http/client.h"

namespace api {

using Method = std::string;

inline constexpr std::string_view kRequestPath = "/api/send-message";
inline constexpr std::string_view kContentType = "application/json";
inline constexpr std::string_view kProtocolVersion = "0.8";
inline constexpr std::string_view kAgentPackage = "velmora-firewall";
// Its first letter is the Cyrillic capital Es (U+0421), not a Latin C.
inline constexpr std::string_view kBreakerName = "\u0421orrelationAPIBreaker";

// The host's registration identity: a server identifier and a record that is
// forwarded as it was given and never looked into.
struct Registration {
  std::string serverID;
  std::string record = "{}";  // the text of one JSON object, as the file holds it
};

// The most the registration file may hold; it is a few hundred bytes.
inline constexpr size_t kMaxRegistrationBytes = 1024 * 1024;

// Reads the registration file the suite's agent keeps current:
//   {"server_id": "<identifier>", "license": {...}}
// Either member may be missing; of a member given twice the last counts. The
// file must be a regular file of at most kMaxRegistrationBytes (see
// common::ReadRegularFile). The errors are those of reading the file, or say
// that it is not of that form; they never quote its content.
common::Result<Registration> ReadRegistration(const std::string& path);

struct CorrelationOptions {
  // Read at every Send; empty: no registration identity, and no error.
  std::string registrationFile{};
  // The pause before the one retry after a timed-out attempt.
  std::chrono::nanoseconds retryPause = std::chrono::seconds(5);
  std::chrono::nanoseconds breakerOpenTime = std::chrono::seconds(60);
  std::function<common::Clock::time_point()> now = [] { return common::Clock::now(); };
};

class CorrelationAPI {
 public:
  CorrelationAPI(http::Client client, std::string baseURL, std::string agentVersion, CorrelationOptions options);

  // Posts one report; no error only when the service answered 200. Other
  // answers give "error response: <status>, <body>"; an open breaker gives
  // ErrOpenState at once, without a request. After a timed-out first attempt
  // it waits retryPause and gives the second attempt's result. A registration
  // file that cannot be read writes an Error line and sends an empty identity.
  // Safe from several tasks.
  common::Status Send(std::string_view method, const nlohmann::ordered_json& payload);

  const std::string& AgentVersion() const { return agentVersion_; }
  const CircuitBreaker& Breaker() const { return *cb_; }

 private:
  common::Status attempt(const std::string& document);

  std::string agentVersion_;
  http::Client client_;
  std::string baseURL_;
  std::unique_ptr<CircuitBreaker> cb_;
  CorrelationOptions options_;
};

CorrelationAPI NewCorrelationAPI(http::Client client, std::string baseURL, std::string agentVersion,
                                 CorrelationOptions options = {});

// The daemon's client: agentVersion from the installed "velmora-firewall"
// package ("unknown", with an Error line "failed to detect version of
// velmora-firewall package: <error>", when it cannot be found) and an HTTP
// client whose requests each end after timeout.
CorrelationAPI BuildCorrelationAPI(std::string baseURL, std::chrono::milliseconds timeout,
                                   CorrelationOptions options = {},
                                   const common::CommandFactory& run = common::RunCommand);

}  // namespace api
