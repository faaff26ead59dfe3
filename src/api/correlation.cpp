/*
 * Builds and posts the correlation service's request documents and reads the host's registration
 * file. Send reads the registration on every call and encodes the payload with EncodeJSON. It
 * splices the registration record in as raw text, then posts through the circuit breaker, retrying
 * once after a pause only when the first failure is an http::ErrTimeout. DurationText formats that
 * pause for the trace line. BuildCorrelationAPI finds the agent version before handing off to
 * NewCorrelationAPI.
 */
#include "api/correlation.h"

#include <thread>

#include "api/json.h"
#include "common/file.h"
#include "common/text.h"
#include "logging/logging.h"
#include "packages/version.h"

namespace api {
namespace {

// A duration as Go prints it: "5s", "1m5s", "1.5s", "100ms", "0s".
std::string DurationText(std::chrono::nanoseconds duration) {
  int64_t count = duration.count();
  std::string out;
  if (count < 0) {
    out += '-';
    count = -count;
  }
  const auto value = static_cast<uint64_t>(count);
  // whole.fraction with digits places, trailing zeros dropped.
  auto decimal = [](uint64_t whole, uint64_t fraction, int digits) {
    std::string text = std::to_string(whole);
    if (fraction == 0) return text;
    // Zero padding keeps the fraction's leading zeros. 1005ns gives whole 1 and fraction 5, padded
    // to "005", so "1.005µs". 1500ns gives "500", trimmed to "5", so "1.5µs".
    std::string places = fmt::format("{:0{}}", fraction, digits);
    while (places.back() == '0') places.pop_back();
    return text + "." + places;
  };
  if (value == 0) return "0s";
  if (value < 1000) return out + std::to_string(value) + "ns";
  if (value < 1000000) return out + decimal(value / 1000, value % 1000, 3) + "\u00b5s";
  if (value < 1000000000) return out + decimal(value / 1000000, value % 1000000, 6) + "ms";
  // From one second up, hours appear only when nonzero, but once they do, minutes are always
  // written. 3605s gives "1h0m5s"; 65.5s gives minutes 1 and fraction 500000000, so "1m5.5s".
  const uint64_t seconds = value / 1000000000;
  const uint64_t hours = seconds / 3600;
  const uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + decimal(seconds % 60, value % 1000000000, 9) + "s";
}

}  // namespace

common::Result<Registration> ReadRegistration(const std::string& path) {
  common::Result<std::string> text = common::ReadRegularFile(path, kMaxRegistrationBytes);
  if (!text) return common::Fail(text.error());
  // Parse errors are not passed on: their texts quote the file.
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(*text, nullptr, false);
  // Parsing without exceptions gives a discarded value for malformed text. Malformed files and
  // non-object documents therefore share one error that names only the path.
  if (document.is_discarded() || !document.is_object()) {
    return common::Fail(common::Errorf("{} is not a JSON object", path));
  }
  Registration registration;
  // A missing or null server_id leaves serverID empty, and Send then omits the member.
  if (const auto id = document.find("server_id"); id != document.end() && !id->is_null()) {
    if (!id->is_string()) return common::Fail(common::Errorf("{}: \"server_id\" is not a text", path));
    registration.serverID = id->get<std::string>();
  }
  if (const auto record = document.find("license"); record != document.end() && !record->is_null()) {
    if (!record->is_object()) return common::Fail(common::Errorf("{}: \"license\" is not an object", path));
    // Its own text, which the parse has checked: decoded and encoded again,
    // it would not reach the service as the suite wrote it.
    registration.record = std::string(MemberText(*text, "license").value_or("{}"));
  }
  return registration;
}

CorrelationAPI::CorrelationAPI(http::Client client, std::string baseURL, std::string agentVersion,
                               CorrelationOptions options)
    : agentVersion_(std::move(agentVersion)),
      client_(client),
      baseURL_(std::move(baseURL)),
      cb_(std::make_unique<CircuitBreaker>(BreakerSettings{
          .name = std::string(kBreakerName), .openTime = options.breakerOpenTime, .now = options.now})),
      options_(std::move(options)) {}

common::Status CorrelationAPI::attempt(const std::string& document) {
  common::Result<http::Response> response = client_.Post(baseURL_ + std::string(kRequestPath), kContentType, document);
  if (!response) return common::Fail(response.error());
  // Any status other than 200, other 2xx codes included, fails, and the body is quoted in the
  // error text.
  if (response->status != 200) {
    return common::Fail(common::Errorf("error response: {}, {}", response->status, response->body));
  }
  return {};
}

common::Status CorrelationAPI::Send(std::string_view method, const nlohmann::ordered_json& payload) {
  // A failed read is logged, not returned. The report still goes out with the default identity:
  // record "{}" and no server_id.
  Registration registration;
  if (!options_.registrationFile.empty()) {
    if (common::Result<Registration> read = ReadRegistration(options_.registrationFile)) {
      registration = std::move(*read);
    } else {
      logging::Errorf("failed to read registration file: {}", read.error());
    }
  }

  // Member by member, so that the registration record goes in as its own text.
  common::Result<std::string> encodedPayload = EncodeJSON(payload);
  if (!encodedPayload) return common::Fail(encodedPayload.error());
  // A text always encodes.
  const auto text = [](std::string_view value) { return *EncodeJSON(nlohmann::ordered_json(value)); };
  // The record is appended unescaped because it is already the text of a JSON object. The other
  // members go through EncodeJSON so they follow the same escaping rules.
  std::string document = "{\"rpm_ver\":" + text(agentVersion_) + ",\"license\":" + registration.record;
  if (!method.empty()) document += ",\"method\":" + text(method);
  document += ",\"payload\":" + *encodedPayload + ",\"ver\":" + text(kProtocolVersion);
  if (!registration.serverID.empty()) document += ",\"server_id\":" + text(registration.serverID);
  document += "}\n";

  // Each call passes through the breaker on its own. The retry is refused with ErrOpenState at
  // once if the breaker opened in between.
  auto once = [&] {
    return cb_->Execute([&]() -> common::Status {
      common::Status sent = attempt(document);
      if (sent) logging::Tracef("{} ok", method);
      return sent;
    });
  };
  common::Status first = once();
  // Only a timeout earns the retry. A success, an error response or a breaker refusal returns at
  // once. The calling thread blocks for retryPause before the second try.
  if (first || !common::Is(first.error(), http::ErrTimeout)) return first;
  logging::Tracef("failed to send: {}, retrying in {} seconds", first.error(), DurationText(options_.retryPause));
  std::this_thread::sleep_for(options_.retryPause);
  return once();
}

CorrelationAPI NewCorrelationAPI(http::Client client, std::string baseURL, std::string agentVersion,
                                 CorrelationOptions options) {
  return CorrelationAPI(client, std::move(baseURL), std::move(agentVersion), std::move(options));
}

CorrelationAPI BuildCorrelationAPI(std::string baseURL, std::chrono::milliseconds timeout, CorrelationOptions options,
                                   const common::CommandFactory& run) {
  std::string agentVersion = "unknown";
  if (common::Result<std::string> version = packages::Version(kAgentPackage, run)) {
    agentVersion = std::move(*version);
  } else {
    logging::Errorf("failed to detect version of {} package: {}", kAgentPackage, version.error());
  }
  return NewCorrelationAPI(http::Client(timeout), std::move(baseURL), std::move(agentVersion), std::move(options));
}

}  // namespace api
