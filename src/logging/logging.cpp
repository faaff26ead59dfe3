#include "logging/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/text.h"
#include "logging/outputs.h"

namespace logging {
namespace detail {

std::atomic<int32_t> currentLevel{static_cast<int32_t>(Level::Info)};

namespace {

// Held while a line is written, so lines of several tasks never interleave.
std::mutex outputMutex;

// Never destroyed: a task may still log while the process exits.
std::unique_ptr<Output>& CurrentOutput() {
  static auto* output = new std::unique_ptr<Output>(std::make_unique<StampedOutput>(STDERR_FILENO));
  return *output;
}

}  // namespace

void Emit(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::lock_guard lock(outputMutex);
  CurrentOutput()->Write(line);
}

namespace {
std::mutex lastErrorMutex;
std::optional<LoggedError> lastError;
}  // namespace

void EmitError(std::string line) {
  {
    std::lock_guard lock(lastErrorMutex);
    lastError = LoggedError{std::chrono::system_clock::now(), line};
  }
  Emit(std::move(line));
}

void EmitFatal(std::string line) {
  Emit(std::move(line));
  std::_Exit(1);
}

}  // namespace detail

void SetOutput(std::unique_ptr<Output> output) {
  std::lock_guard lock(detail::outputMutex);
  detail::CurrentOutput() = std::move(output);
}

std::optional<LoggedError> LastError() {
  std::lock_guard lock(detail::lastErrorMutex);
  return detail::lastError;
}

std::string Timestamp() { return common::LocalTimestamp(); }

}  // namespace logging
