/*
 * Turns an ErrorReport into a Sentry event and posts it as an envelope. ParseDSN splits the
 * endpoint text into keys and an envelope URL, and NewSentryDelivery builds a Delivery that keeps
 * the DSN, the host name and an auth header, all made once. Each Deliver draws a fresh event id,
 * renders the event through EventJSON and Frames, wraps it in a three-line envelope and posts it
 * with the given time-out, ignoring the result.
 */
#include "logging/sentry.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "http/client.h"

namespace logging {
namespace {

using Json = nlohmann::json;

// "2006-01-02T15:04:05.000000Z"
std::string Timestamp(std::chrono::system_clock::time_point when) {
  // The fraction is the microseconds minus the whole seconds, so it always lies in 0 to 999999; at
  // 5.0012349 s past the minute, seconds holds 5 s and the field prints 001234.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(when);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", seconds,
                     static_cast<int>((micros - seconds).count()));
}

// 32 lower-case hex digits from the kernel's random source.
std::string EventID() {
  unsigned char bytes[16] = {};
  // Anything short of all 16 bytes counts as failure; the clock's tick count then fills the first
  // bytes, so the id is still 32 hex digits.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &now, sizeof now);
  }
  std::string id;
  for (unsigned char byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

std::string HostName() {
  char name[256] = {};
  // One byte short of the zeroed buffer, so the name stays NUL-ended even if truncated; on failure
  // the name is empty and server_name is left out below.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

Json Frames(const std::vector<Frame>& stack) {
  Json frames = Json::array();
  for (const Frame& frame : stack) {
    // Keys are omitted rather than sent empty; filename and lineno appear together, only when the
    // file is known.
    Json entry = {{"instruction_addr", fmt::format("{:#x}", frame.address)}};
    if (!frame.function.empty()) entry["function"] = frame.function;
    if (!frame.file.empty()) {
      entry["filename"] = frame.file;
      entry["lineno"] = frame.line;
    }
    frames.push_back(std::move(entry));
  }
  return frames;
}

Json EventJSON(const ErrorReport& event, const std::string& id, const std::string& serverName) {
  Json breadcrumbs = Json::array();
  for (const Breadcrumb& crumb : event.breadcrumbs) {
    breadcrumbs.push_back({{"timestamp", Timestamp(crumb.timestamp)},
                           {"type", crumb.type},
                           {"level", crumb.level},
                           {"message", crumb.message}});
  }
  // A report without a type is sent as common::Error, and the stacktrace key appears only for a
  // non-empty capture.
  Json exception = {{"type", event.exceptionType.empty() ? "common::Error" : event.exceptionType},
                    {"value", event.message}};
  if (!event.stacktrace.empty()) exception["stacktrace"] = {{"frames", Frames(event.stacktrace)}};
  // A panic marks the exception unhandled and raises the event level below from error to fatal.
  if (event.panic) exception["mechanism"] = {{"type", "panic"}, {"handled", false}};
  Json json = {
      {"event_id", id},
      {"timestamp", Timestamp(event.timestamp)},
      {"platform", "native"},
      {"level", event.panic ? "fatal" : "error"},
      {"release", event.release},
      {"tags", event.tags},
      {"breadcrumbs", {{"values", std::move(breadcrumbs)}}},
      {"exception", {{"values", Json::array({std::move(exception)})}}},
      {"sdk", {{"name", "velmo.native"}, {"version", "1.0.0"}}},
  };
  if (!serverName.empty()) json["server_name"] = serverName;
  return json;
}

// Texts that are not valid UTF-8 are written with U+FFFD in their place.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

class SentryDelivery : public Delivery {
 public:
  // The sentry_secret part is added only when the DSN had a secret after a colon.
  SentryDelivery(DSN dsn, std::string release) : dsn_(std::move(dsn)), serverName_(HostName()) {
    authHeader_ = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=velmo-realtime-av/" + release +
                  ", sentry_key=" + dsn_.publicKey;
    if (!dsn_.secretKey.empty()) authHeader_ += ", sentry_secret=" + dsn_.secretKey;
  }

  void Deliver(const ErrorReport& event, std::chrono::milliseconds timeout) override {
    const std::string id = EventID();
    const std::string payload = Dump(EventJSON(event, id, serverName_));
    // Three newline-ended lines: a header with the same event id and the send time, an item
    // header, and the payload. The length is the dumped payload's size in bytes, so both must come
    // from the same string.
    std::string envelope = Dump(Json{{"event_id", id}, {"sent_at", Timestamp(std::chrono::system_clock::now())}});
    envelope += '\n';
    envelope += Dump(Json{{"type", "event"}, {"length", payload.size()}});
    envelope += '\n';
    envelope += payload;
    envelope += '\n';
    (void)http::Client(timeout).Post(dsn_.envelopeURL, "application/x-sentry-envelope", envelope, {authHeader_});
  }

 private:
  DSN dsn_;
  std::string serverName_;
  std::string authHeader_;
};

}  // namespace

common::Result<DSN> ParseDSN(std::string_view text) {
  const size_t schemeEnd = text.find("://");
  const std::string_view scheme = schemeEnd == std::string_view::npos ? "" : text.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return common::Fail(common::Errorf("invalid DSN: invalid scheme"));
  std::string_view rest = text.substr(schemeEnd + 3);
  const size_t authorityEnd = rest.find('/');
  const std::string_view authority = rest.substr(0, authorityEnd);
  // The last @ splits key from host, so a key may hold an @; an @ at the start means no key.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return common::Fail(common::Errorf("invalid DSN: empty username"));
  const std::string_view user = authority.substr(0, at);
  const std::string_view host = authority.substr(at + 1);
  if (host.empty()) return common::Fail(common::Errorf("invalid DSN: empty host"));
  // With no slash after the authority the path is empty, and the project check below refuses it.
  const std::string_view path = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t lastSlash = trimmed.rfind('/');
  const std::string_view project = lastSlash == std::string_view::npos ? "" : trimmed.substr(lastSlash + 1);
  if (project.empty()) return common::Fail(common::Errorf("invalid DSN: empty project id"));
  if (project.find_first_not_of("0123456789") != std::string_view::npos) {
    return common::Fail(common::Errorf("invalid DSN: invalid project id"));
  }
  DSN dsn;
  const size_t colon = user.find(':');
  dsn.publicKey = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secretKey = std::string(user.substr(colon + 1));
  // Checked after the split: a user part of ":sec" has a secret but no public key and is refused.
  if (dsn.publicKey.empty()) return common::Fail(common::Errorf("invalid DSN: empty username"));
  dsn.envelopeURL = fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, trimmed.substr(0, lastSlash), project);
  return dsn;
}

std::unique_ptr<Delivery> NewSentryDelivery(DSN dsn, std::string release) {
  return std::make_unique<SentryDelivery>(std::move(dsn), std::move(release));
}

}  // namespace logging
