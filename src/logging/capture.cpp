#include "logging/capture.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "logging/sentry.h"

namespace logging {
namespace {

// Written by the entry before any task starts, read by every capture and by
// every line through a SentryWrapper.
std::atomic<bool> enabled{false};

class DropDelivery : public Delivery {
 public:
  void Deliver(const ErrorReport&, std::chrono::milliseconds) override {}
};

// The client's scope: release, tags and the recent breadcrumbs. Captures from
// several tasks take a copy under the lock and deliver outside it, so each
// waits only for its own delivery.
class Client {
 public:
  void Reset(std::string release, std::unique_ptr<Delivery> delivery) {
    std::lock_guard lock(mutex_);
    release_ = std::move(release);
    delivery_ = std::move(delivery);
    tags_.clear();
    breadcrumbs_.clear();
  }

  void SetTag(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    tags_[std::move(key)] = std::move(value);
  }

  void AddBreadcrumb(Breadcrumb breadcrumb) {
    std::lock_guard lock(mutex_);
    if (breadcrumbs_.size() == kMaxBreadcrumbs) breadcrumbs_.pop_front();
    breadcrumbs_.push_back(std::move(breadcrumb));
  }

  void Capture(ErrorReport event) {
    std::shared_ptr<Delivery> delivery;
    {
      std::lock_guard lock(mutex_);
      delivery = delivery_;
      event.release = release_;
      event.tags = tags_;
      event.breadcrumbs.assign(breadcrumbs_.begin(), breadcrumbs_.end());
    }
    delivery->Deliver(event, kDeliveryTimeout);
  }

 private:
  std::mutex mutex_;
  std::string release_;
  std::shared_ptr<Delivery> delivery_ = std::make_shared<DropDelivery>();
  std::map<std::string, std::string> tags_;
  std::deque<Breadcrumb> breadcrumbs_;
};

// Never destroyed: a task may still report while the process exits.
Client& TheClient() {
  static auto* client = new Client();
  return *client;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The demangled name of the type of the exception being handled.
std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  std::free(demangled);
  return name;
}

std::string CurrentExceptionText(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void Init(std::string release, const SystemTags& tags, std::string_view dsn) {
  std::unique_ptr<Delivery> delivery = std::make_unique<DropDelivery>();
  std::optional<common::Error> failed;
  if (!dsn.empty()) {
    if (common::Result<DSN> parsed = ParseDSN(dsn)) {
      delivery = NewSentryDelivery(std::move(*parsed), release);
    } else {
      failed = parsed.error();
    }
  }
  Init(std::move(release), tags, std::move(delivery));
  // Whatever the level: reports were asked for and none will be sent.
  if (failed) detail::Emit(fmt::format("error while connecting to sentry: {}", *failed));
}

void Init(std::string release, const SystemTags& tags, std::unique_ptr<Delivery> delivery) {
  Client& client = TheClient();
  client.Reset(std::move(release), std::move(delivery));
  client.SetTag("os", Lower(tags.osName) + " " + Lower(tags.osVersion));
  if (tags.kernelRelease) client.SetTag("kernel", *tags.kernelRelease);
  client.SetTag("control_panel", tags.controlPanel);
}

namespace {

// The process's terminate handler while reports are on: whatever ends the
// process through std::terminate (an exception that escaped a task or a
// noexcept function, or a direct call) is reported first; then the runtime's
// own handler names the exception and aborts.
[[noreturn]] void ReportThenTerminate() {
  if (std::current_exception()) {
    CapturePanic();
  } else {
    ErrorReport event;
    event.message = "terminate called without an active exception";
    event.exceptionType = "std::terminate";
    event.panic = true;
    event.timestamp = std::chrono::system_clock::now();
    event.stacktrace = CaptureStack();
    TheClient().Capture(std::move(event));
  }
  __gnu_cxx::__verbose_terminate_handler();
  std::abort();  // not reached: the handler aborts
}

}  // namespace

void EnableCapture() {
  enabled.store(true, std::memory_order_relaxed);
  std::set_terminate(ReportThenTerminate);
}

void CaptureError(const common::Error& error) {
  if (!enabled.load(std::memory_order_relaxed)) return;
  ErrorReport event;
  event.message = error.Message();
  event.timestamp = std::chrono::system_clock::now();
  event.stacktrace = CaptureStack(1);  // from the caller of CaptureError
  TheClient().Capture(std::move(event));
}

void CapturePanic() {
  if (!enabled.load(std::memory_order_relaxed)) return;
  const std::exception_ptr exception = std::current_exception();
  if (!exception) return;
  ErrorReport event;
  event.message = CurrentExceptionText(exception);
  event.exceptionType = CurrentExceptionType();
  event.panic = true;
  event.timestamp = std::chrono::system_clock::now();
  // The handler's stack: the frames that threw have been unwound by now.
  event.stacktrace = CaptureStack(1);
  TheClient().Capture(std::move(event));
}

void PushEvent(std::string_view message) {
  if (!enabled.load(std::memory_order_relaxed)) return;
  TheClient().AddBreadcrumb(Breadcrumb{
      .message = std::string(message),
      .level = "info",
      .type = "Log",
      .timestamp = std::chrono::system_clock::now(),
  });
}

void SentryWrapper::Write(std::string_view line) {
  PushEvent(line);
  Next->Write(line);
}

std::unique_ptr<SentryWrapper> NewSentryWrapper(std::unique_ptr<Output> next) {
  return std::make_unique<SentryWrapper>(std::move(next));
}

namespace detail {

// With reports on, the terminate handler reports the exception being handled.
void EndWithPanic() noexcept { std::terminate(); }

}  // namespace detail
}  // namespace logging
