#include "logging/logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/text.h"

namespace logging {
namespace detail {

std::atomic<int32_t> currentLevel{static_cast<int32_t>(Level::Info)};

namespace {

class StderrOutput : public Output {
 public:
  void Write(std::string_view line) override {
    std::string stamped = Timestamp();
    stamped.append(line);
    stamped += '\n';
    // One write per line, so that lines of several processes do not interleave.
    (void)!::write(STDERR_FILENO, stamped.data(), stamped.size());
  }
};

std::mutex outputMutex;
std::unique_ptr<Output>& CurrentOutput() {
  static std::unique_ptr<Output> output = std::make_unique<StderrOutput>();
  return output;
}

}  // namespace

void Emit(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::lock_guard lock(outputMutex);
  CurrentOutput()->Write(line);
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

std::string Timestamp() { return common::LocalTimestamp(); }

}  // namespace logging
