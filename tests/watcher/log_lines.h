// Log lines captured for a test's duration, from whichever task logs them;
// the default output is restored afterwards.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "logging/outputs.h"

namespace watcher {

class LogLines {
 public:
  explicit LogLines(logging::Level level) : previousLevel_(logging::CurrentLevel()) {
    logging::SetLevel(level);
    logging::SetOutput(std::make_unique<Recorder>(state_));
  }
  ~LogLines() {
    logging::SetOutput(std::make_unique<logging::StampedOutput>(STDERR_FILENO));
    logging::SetLevel(previousLevel_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  // Waits until a line equal to wanted has been written (also before the
  // call), count times in all; false when they do not come within the time-out.
  bool WaitFor(std::string_view wanted, std::chrono::milliseconds timeout, size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    return state_->written.wait_until(lock, deadline, [&] {
      size_t seen = 0;
      for (const std::string& line : state_->lines) seen += line == wanted;
      return seen >= count;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable written;
    std::vector<std::string> lines;
  };
  class Recorder : public logging::Output {
   public:
    explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Write(std::string_view line) override {
      std::lock_guard lock(state_->mutex);
      state_->lines.emplace_back(line);
      state_->written.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  logging::Level previousLevel_;
};

}  // namespace watcher
