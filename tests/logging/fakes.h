// Fakes for the logger's seams: outputs and deliveries that record, a syslog
// socket of the test's own, and a capture of standard output.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "logging/outputs.h"
#include "support/temp_dir.h"
#include "support/text_shape.h"

namespace logging_test {

// Lines written to an output, still readable after the logger took the output.
class LineLog {
 public:
  std::unique_ptr<logging::Output> Output() const { return std::make_unique<Recorder>(state_); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  class Recorder : public logging::Output {
   public:
    explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Write(std::string_view line) override {
      std::lock_guard lock(state_->mutex);
      state_->lines.emplace_back(line);
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Events handed to a delivery, still readable after the client took it.
class EventLog {
 public:
  std::unique_ptr<logging::Delivery> Delivery() const { return std::make_unique<Recorder>(state_); }
  std::vector<logging::ErrorReport> Events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  std::vector<std::chrono::milliseconds> Timeouts() const {
    std::lock_guard lock(state_->mutex);
    return state_->timeouts;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<logging::ErrorReport> events;
    std::vector<std::chrono::milliseconds> timeouts;
  };
  class Recorder : public logging::Delivery {
   public:
    explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void Deliver(const logging::ErrorReport& event, std::chrono::milliseconds timeout) override {
      std::lock_guard lock(state_->mutex);
      state_->events.push_back(event);
      state_->timeouts.push_back(timeout);
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Writes "reported panic <type>: <what>" to standard error, for death tests
// whose child process cannot hand back what it recorded.
class StderrDelivery : public logging::Delivery {
 public:
  void Deliver(const logging::ErrorReport& event, std::chrono::milliseconds) override {
    const std::string line =
        fmt::format("reported {} {}: {}\n", event.panic ? "panic" : "error", event.exceptionType, event.message);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
};

// A unix datagram socket bound in a temporary directory, standing in for the
// local syslog.
class DatagramServer {
 public:
  explicit DatagramServer(const testing_support::TempDir& dir) : path_(dir.Sub("log.sock")) {
    socket_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Bounds a failing test; a passing one never waits this long.
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  const std::string& Path() const { return path_; }

  std::optional<std::string> Receive() {
    char buffer[4096];
    const ssize_t size = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(size));
  }

 private:
  std::string path_;
  common::Fd socket_;
};

// Sends standard output to a file until Finish, which gives what was written.
class StdoutCapture {
 public:
  explicit StdoutCapture(const testing_support::TempDir& dir) : path_(dir.Sub("stdout.txt")) {
    std::fflush(stdout);
    saved_.Reset(::dup(STDOUT_FILENO));
    common::Fd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ::dup2(file.Get(), STDOUT_FILENO);
  }
  ~StdoutCapture() { Restore(); }

  std::string Finish() {
    Restore();
    return testing_support::TempDir::Read(path_);
  }

 private:
  void Restore() {
    if (!saved_) return;
    ::dup2(saved_.Get(), STDOUT_FILENO);
    saved_.Reset();
  }
  std::string path_;
  common::Fd saved_;
};

// Puts the logger back as a program starts: standard error, level Info.
inline void ResetLogging() {
  logging::SetOutput(std::make_unique<logging::StampedOutput>(STDERR_FILENO));
  logging::SetLevel(logging::Level::Info);
}

// The lines of a text, each without its line end.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A line without the local date and time in front, or "no stamp: <line>".
inline std::string WithoutStamp(const std::string& line) {
  const size_t size = testing_support::kLogStampShape.size();
  if (!testing_support::MatchesShape(std::string_view(line).substr(0, size), testing_support::kLogStampShape)) {
    return "no stamp: " + line;
  }
  return line.substr(size);
}

}  // namespace logging_test
