/*
 * Runs a FakeWatcher's script on two threads started by Start, one for events and one for errors,
 * each sending through Deliver so that closing done_ cuts it short. A shared counter closes
 * delivered_ when both threads are finished, which releases WaitScriptDelivered. StopTasks closes
 * done_, joins both threads and closes delivered_, so no waiter outlives Close or the destructor.
 */
#include "support/fake_watcher.h"

#include <utility>

namespace testing_support {
namespace {

// Sends value unless done closes first; false when it was not delivered.
template <class T>
bool Deliver(const common::Chan<T>& channel, T value, const common::Chan<common::Unit>& done) {
  // Select blocks until the receiver takes value or done is closed; when done releases it, sent
  // stays false.
  bool sent = false;
  common::Select()
      .Send(channel, value, [&](bool ok) { sent = ok; })
      .Recv(done, [](std::optional<common::Unit>) {})
      .Wait();
  return sent;
}

}  // namespace

void CallLog::Add(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

FakeWatcher::FakeWatcher(std::string name, CallLog* log) : name_(std::move(name)), log_(log) {}

FakeWatcher::~FakeWatcher() { StopTasks(); }

void FakeWatcher::ScriptEvent(watcher::FileEvent event) { scriptedEvents_.push_back(std::move(event)); }

void FakeWatcher::ScriptError(common::Error error) { scriptedErrors_.push_back(std::move(error)); }

void FakeWatcher::WaitScriptDelivered() { (void)delivered_.Recv(); }

bool FakeWatcher::SendEvent(watcher::FileEvent event) { return Deliver(events_, std::move(event), done_); }

bool FakeWatcher::SendError(common::Error error) { return Deliver(errors_, std::move(error), done_); }

common::Status FakeWatcher::Start() {
  ++startCalls_;
  Log("Start");
  if (startFailure_) return common::Fail(*startFailure_);
  // The script is out once both tasks are done with it.
  auto remaining = std::make_shared<std::atomic<int>>(2);
  // The counter starts at two, one per thread, so delivered_ closes only after the later thread
  // ends; the lambda holds delivered_ by value, not through this.
  auto finished = [remaining, delivered = delivered_] {
    if (--*remaining == 0) delivered.Close();
  };
  eventTask_ = std::jthread([this, events = std::move(scriptedEvents_), finished]() mutable {
    for (watcher::FileEvent& event : events) {
      // Stops at the first item not taken, so once Close runs the rest of the script is dropped.
      if (!Deliver(events_, std::move(event), done_)) break;
    }
    finished();
  });
  errorTask_ = std::jthread([this, errors = std::move(scriptedErrors_), finished]() mutable {
    for (common::Error& error : errors) {
      if (!Deliver(errors_, std::move(error), done_)) break;
    }
    finished();
  });
  return {};
}

common::Status FakeWatcher::Close() {
  ++closeCalls_;
  Log("Close");
  // The threads are joined before the channels close, so each channel closes after its last send.
  StopTasks();
  events_.Close();
  errors_.Close();
  if (closeFailure_) return common::Fail(*closeFailure_);
  return {};
}

void FakeWatcher::Log(const char* call) {
  if (log_ != nullptr) log_->Add(name_ + "." + call);
}

void FakeWatcher::StopTasks() {
  done_.Close();
  if (eventTask_.joinable()) eventTask_.join();
  if (errorTask_.joinable()) errorTask_.join();
  delivered_.Close();
}

}  // namespace testing_support
