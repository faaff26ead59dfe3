// Takes over the process's log lines for one test: each line is kept and also
// passed on a channel, so a test can wait for the line a task writes. The
// logger goes back to standard error at level Info when the recorder goes
// away. Header-only: tests that use it link the logging module.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "logging/logging.h"
#include "logging/outputs.h"

namespace testing_support {

class LogRecorder {
 public:
  LogRecorder() { logging::SetOutput(std::make_unique<Recorder>(state_)); }
  ~LogRecorder() {
    logging::SetOutput(std::make_unique<logging::StampedOutput>(STDERR_FILENO));
    logging::SetLevel(logging::Level::Info);
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

  // The next line not yet waited for, or nullopt when none comes within timeout.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<std::string> line;
    common::Timer timer(timeout);
    common::Select().Recv(state_->written, [&](std::optional<std::string> got) { line = std::move(got); })
        .OnTimer(timer, [] {})
        .Wait();
    return line;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
    common::Chan<std::string> written{1024};
  };
  class Recorder : public logging::Output {
   public:
    explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Write(std::string_view line) override {
      {
        std::lock_guard lock(state_->mutex);
        state_->lines.emplace_back(line);
      }
      // A test that never waits for lines must not stall the logger: beyond
      // the channel's room lines are only kept.
      std::string copy(line);
      common::Select().Send(state_->written, copy, [](bool) {}).Default([] {}).Wait();
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support
