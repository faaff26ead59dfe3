// Error reports to the remote error collector, and the log-line breadcrumbs
// that go with them.
//
// The entry calls Init once at start and EnableCapture when the agent
// configuration allows reports; until then every capture is a no-op (apart
// from CaptureErrorf returning its error). Reports carry the release, three
// tags and the last 30 log lines written through a SentryWrapper.
//
// A panic is an exception that escapes a task's body, or any other way into
// std::terminate. Every long-running task and the entry run their body
// through RunTask, which ends the process through std::terminate on such an
// exception, as an uncaught exception would (the runtime prints the exception
// and aborts). While reports are on, the terminate handler reports the panic
// first.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "logging/logging.h"
#include "logging/stacktrace.h"

namespace logging {

// The most log lines kept for the next report; older ones are dropped.
inline constexpr size_t kMaxBreadcrumbs = 30;
// How long a capture waits for its report to be delivered.
inline constexpr std::chrono::seconds kDeliveryTimeout{3};

struct Breadcrumb {
  std::string message;
  std::string level;  // "info"
  std::string type;   // "Log"
  std::chrono::system_clock::time_point timestamp;
};

// One report, with the scope (release, tags, breadcrumbs) at the time of capture.
struct ErrorReport {
  std::string message;        // the error's text, or the panic's what()
  std::string exceptionType;  // the panic's exception type; empty for an error
  bool panic = false;
  std::chrono::system_clock::time_point timestamp;
  std::vector<Frame> stacktrace;  // where it was captured, oldest frame first
  std::string release;
  std::map<std::string, std::string> tags;
  std::vector<Breadcrumb> breadcrumbs;
};

// Sends reports to the collector.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // Delivers one event, giving up after `timeout`. Called from any task.
  virtual void Deliver(const ErrorReport& event, std::chrono::milliseconds timeout) = 0;
};

// The host facts reported as tags; the entry reads them (utils, velmo) and
// passes them in, so that this module depends on nothing above it.
struct SystemTags {
  std::string osName;                        // "os": lower-cased name, a blank,
  std::string osVersion;                     //       lower-cased version
  std::optional<std::string> kernelRelease;  // "kernel": only when it could be read
  std::string controlPanel;                  // "control_panel": possibly empty
};

// Sets up the error-reporting client with the release text and the tags,
// sending to the collector at dsn (see sentry.h). An empty dsn sends nothing;
// a malformed one writes "error while connecting to sentry: <error>" whatever
// the level and sends nothing either.
void Init(std::string release, const SystemTags& tags, std::string_view dsn);
// The same with a given delivery (a test's).
// Starts a fresh scope: tags and breadcrumbs of an earlier Init are dropped.
void Init(std::string release, const SystemTags& tags, std::unique_ptr<Delivery> delivery);

// Turns reports on for the rest of the process's life and installs the
// terminate handler that reports panics. Called by the entry at start, before
// any task runs.
void EnableCapture();

// When reports are on: reports the error and waits for its delivery (at most
// kDeliveryTimeout). Otherwise does nothing.
void CaptureError(const common::Error& error);

// Formats an error, reports it like CaptureError, and returns it in any case.
template <class... Args>
common::Error CaptureErrorf(fmt::format_string<Args...> format, Args&&... args) {
  common::Error error = common::Errorf(format, std::forward<Args>(args)...);
  CaptureError(error);
  return error;
}

// Called inside a catch handler: when reports are on, reports the exception
// being handled as a panic and waits for its delivery (at most
// kDeliveryTimeout). Does nothing when reports are off or no exception is
// being handled. RunTask calls it; it is rarely called directly.
void CapturePanic();

// When reports are on, keeps message as a breadcrumb (level "info", type "Log")
// for the next report.
void PushEvent(std::string_view message);

// A log destination that keeps every line as a breadcrumb before passing it on.
class SentryWrapper : public Output {
 public:
  explicit SentryWrapper(std::unique_ptr<Output> next) : Next(std::move(next)) {}
  void Write(std::string_view line) override;

  std::unique_ptr<Output> Next;
};

std::unique_ptr<SentryWrapper> NewSentryWrapper(std::unique_ptr<Output> next);

namespace detail {
[[noreturn]] void EndWithPanic() noexcept;
}  // namespace detail

// Runs a task's body and returns its result. An exception escaping the body is
// a panic: the process ends through std::terminate with that exception still
// current, which reports it (when reports are on) and lets the runtime name
// it and abort; nothing after the body runs.
template <class Body>
std::invoke_result_t<Body&> RunTask(Body&& body) {
  try {
    return body();
  } catch (...) {
    detail::EndWithPanic();
  }
}

}  // namespace logging
