// Signals as channel values. A forwarded signal must be blocked in every thread
// of the process, so that the kernel keeps it pending for the forwarder instead
// of running its default action in some thread: the program calls
// BlockSignals first thing in main, before it starts any thread (threads
// inherit the mask). Commands started through common::RunCommand get an empty
// mask back.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>

#include "common/channel.h"
#include "common/error.h"

namespace common {

// Adds the signals to the calling thread's blocked set.
Status BlockSignals(std::initializer_list<int> signals);

// Sets the signals to be ignored by the whole process. Commands started
// through common::RunCommand get the default handling back.
Status IgnoreSignals(std::span<const int> signals);

// Sends the number of each delivery of its signals on a channel, without
// waiting: a signal that finds the channel full is dropped, the value already
// queued stands for it (give the channel room for one value). Each signal
// should have one notifier at a time: a pending signal wakes only one reader.
class SignalNotifier {
 public:
  // Starts forwarding at once; fails when the kernel refuses the signal descriptor.
  static Result<std::unique_ptr<SignalNotifier>> Start(std::initializer_list<int> signals, Chan<int> out);
  // Stops forwarding and joins the forwarding thread. The signals stay blocked.
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

 private:
  struct State;
  explicit SignalNotifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace common
