// A scripted back-end for tests of whatever consumes a watcher.Watcher.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "watcher/watcher.h"

namespace testing_support {

// The calls of several fakes in the order they happened ("inner.Start").
class CallLog {
 public:
  void Add(std::string call);
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Keeps the watcher contract with unbuffered channels. After a successful
// Start one task per channel delivers the scripted events and errors in order,
// each blocking until taken, as real back-ends do. Close stops those tasks
// (what was not delivered is dropped), closes both channels and counts the
// call; it does so whether or not Start ran, and also when told to fail.
class FakeWatcher : public watcher::Watcher {
 public:
  explicit FakeWatcher(std::string name = "fake", CallLog* log = nullptr);
  ~FakeWatcher() override;

  // Scripting, before Start.
  void ScriptEvent(watcher::FileEvent event);
  void ScriptEvent(std::string path) { ScriptEvent(watcher::FileEvent{std::move(path), {}, {}, {}}); }
  void ScriptError(common::Error error);
  void FailStart(common::Error error) { startFailure_ = std::move(error); }
  void FailClose(common::Error error) { closeFailure_ = std::move(error); }

  // Blocks until every scripted event and error was taken, or Close dropped them.
  void WaitScriptDelivered();
  // Delivers one more event or error now, from the caller's task; false once closed.
  bool SendEvent(watcher::FileEvent event);
  bool SendError(common::Error error);

  int StartCalls() const { return startCalls_; }
  int CloseCalls() const { return closeCalls_; }

  common::Status Close() override;
  common::Chan<common::Error> Errors() override { return errors_; }
  common::Chan<watcher::FileEvent> Events() override { return events_; }
  common::Status Start() override;

 private:
  void Log(const char* call);
  void StopTasks();

  std::string name_;
  CallLog* log_;
  common::Chan<watcher::FileEvent> events_;
  common::Chan<common::Error> errors_;
  common::Chan<common::Unit> done_;       // closed by Close: delivery stops
  common::Chan<common::Unit> delivered_;  // closed once the script is out
  std::vector<watcher::FileEvent> scriptedEvents_;
  std::vector<common::Error> scriptedErrors_;
  std::optional<common::Error> startFailure_;
  std::optional<common::Error> closeFailure_;
  std::atomic<int> startCalls_{0};
  std::atomic<int> closeCalls_{0};
  std::jthread eventTask_;
  std::jthread errorTask_;
};

}  // namespace testing_support
