// Receiving from a channel with a time-out, so that a test waiting for a
// value that never comes fails instead of hanging.
#pragma once

#include <chrono>
#include <optional>

#include "common/channel.h"

namespace testing_support {

enum class Received { Value, Closed, TimedOut };

// The next value of channel in *value, or why there is none. A back-end's
// seen marks among its events (watcher::FileEvent::IsSeenMark) are passed
// over: they say how far it has come, not what changed.
template <class T>
Received ReceiveWithin(const common::Chan<T>& channel, std::optional<T>& value,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  Received outcome = Received::TimedOut;
  common::Timer timer(timeout);
  common::Select select;
  select
      .Recv(channel,
            [&](std::optional<T> got) {
              outcome = got ? Received::Value : Received::Closed;
              value = std::move(got);
            })
      .OnTimer(timer, [] {});
  for (;;) {
    outcome = Received::TimedOut;
    value.reset();
    select.Wait();
    if constexpr (requires(const T& event) { event.IsSeenMark(); }) {
      if (outcome == Received::Value && value->IsSeenMark()) continue;
    }
    return outcome;
  }
}

// The next value, or nullopt when the channel is closed or the time-out passes.
template <class T>
std::optional<T> ReceiveWithin(const common::Chan<T>& channel,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::optional<T> value;
  (void)ReceiveWithin(channel, value, timeout);
  return value;
}

}  // namespace testing_support
