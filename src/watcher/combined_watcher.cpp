#include "watcher/combined_watcher.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace watcher {
namespace {

// What a forwarder does with a value before it passes it on: false drops it.
template <class T>
using Passing = std::function<bool(size_t input, T& value)>;

template <class T>
void Forward(const common::Chan<T>& input, size_t index, const Passing<T>& passing, const common::Chan<T>& output,
             const common::Chan<common::Unit>& discard) {
  bool discarding = false;
  while (std::optional<T> value = input.Recv()) {
    // Once discarding (or once the output is closed) the rest is only drained.
    if (!discarding && (!passing || passing(index, *value))) discarding = !common::SendUnless(discard, output, *value);
  }
}

// The seen marks of several watchers made one: each input's latest mark
// covers what that input sent before it, and every forwarder hands its
// input's values on in order, so the earliest of the inputs' latest marks,
// passed on after a forwarder's own values, covers what all of them sent.
// Inputs that never send a mark (a source that keeps its own record of
// changes) are left out.
class MarkMerger {
 public:
  explicit MarkMerger(size_t inputs) : latest_(inputs) {}
  // Turns input's mark into the merged one; false when it did not move on.
  bool Pass(size_t input, FileEvent& event) {
    if (!event.IsSeenMark()) return true;
    std::lock_guard lock(mu_);
    latest_[input] = event.SeenBefore;
    std::optional<common::WallTime> merged;
    for (const std::optional<common::WallTime>& mark : latest_) merged = common::Earliest(merged, mark);
    if (given_ && *merged <= *given_) return false;
    given_ = merged;
    event.SeenBefore = merged;
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<common::WallTime>> latest_;
  std::optional<common::WallTime> given_;
};

template <class T>
std::vector<common::Chan<T>> Inputs(const std::vector<std::unique_ptr<Watcher>>& watchers,
                                    common::Chan<T> (Watcher::*channel)()) {
  std::vector<common::Chan<T>> inputs;
  inputs.reserve(watchers.size());
  for (const auto& w : watchers) inputs.push_back(((*w).*channel)());
  return inputs;
}

}  // namespace

template <class T>
common::Chan<T> Merge(Forwarders& forwarders, std::vector<common::Chan<T>> inputs, common::Chan<common::Unit> discard,
                      Passing<T> passing) {
  common::Chan<T> output;
  {
    std::lock_guard lock(forwarders.mutex_);
    forwarders.running_ += inputs.size();
  }
  for (size_t index = 0; index < inputs.size(); ++index) {
    std::jthread task([&forwarders, input = std::move(inputs[index]), index, passing, output, discard] {
      Forward(input, index, passing, output, discard);
      std::lock_guard lock(forwarders.mutex_);
      if (--forwarders.running_ == 0) forwarders.idle_.notify_all();
    });
    std::lock_guard lock(forwarders.mutex_);
    forwarders.tasks_.push_back(std::move(task));
  }
  return output;
}

void Forwarders::Wait() {
  std::vector<std::jthread> tasks;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins tasks that have ended or are just leaving
}

size_t Forwarders::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

common::Chan<FileEvent> MergeEvents(Forwarders& forwarders, std::vector<common::Chan<FileEvent>> inputs,
                                    common::Chan<common::Unit> discard) {
  auto marks = std::make_shared<MarkMerger>(inputs.size());
  return Merge<FileEvent>(forwarders, std::move(inputs), std::move(discard),
                          [marks](size_t input, FileEvent& event) { return marks->Pass(input, event); });
}

common::Chan<common::Error> MergeErrors(Forwarders& forwarders, std::vector<common::Chan<common::Error>> inputs,
                                        common::Chan<common::Unit> discard) {
  return Merge<common::Error>(forwarders, std::move(inputs), std::move(discard), {});
}

CombinedWatcher::CombinedWatcher(std::vector<std::unique_ptr<Watcher>> watchers)
    : watchers_(std::move(watchers)),
      closed_(watchers_.size(), false),
      events_(MergeEvents(eventForwarders_, Inputs(watchers_, &Watcher::Events), discard_)),
      errors_(MergeErrors(errorForwarders_, Inputs(watchers_, &Watcher::Errors), discard_)) {}

CombinedWatcher::~CombinedWatcher() {
  if (finished_) return;
  discard_.Close();
  (void)Finish();
}

common::Status CombinedWatcher::Start() {
  for (size_t i = 0; i < watchers_.size(); ++i) {
    common::Status started = watchers_[i]->Start();
    if (started) continue;
    discard_.Close();
    for (size_t j = 0; j < i; ++j) {
      closed_[j] = true;
      (void)watchers_[j]->Close();
    }
    return started;
  }
  return {};
}

void CombinedWatcher::ReportProgressTo(std::shared_ptr<WatchProgress> progress) {
  for (const std::unique_ptr<Watcher>& inner : watchers_) inner->ReportProgressTo(progress);
}

void CombinedWatcher::ReportChangesSince(common::WallTime since) {
  for (const std::unique_ptr<Watcher>& inner : watchers_) inner->ReportChangesSince(since);
}

common::Status CombinedWatcher::Close() {
  if (finished_) return {};
  return Finish();
}

common::Status CombinedWatcher::Finish() {
  common::Status result;
  for (size_t i = 0; i < watchers_.size(); ++i) {
    if (closed_[i]) continue;
    closed_[i] = true;
    if (common::Status closed = watchers_[i]->Close(); !closed) result = std::move(closed);
  }
  // Even after a failed inner Close the merged channels are closed, so that a
  // reader waiting for both to close is never left hanging.
  eventForwarders_.Wait();
  events_.Close();
  errorForwarders_.Wait();
  errors_.Close();
  finished_ = true;
  return result;
}

std::unique_ptr<CombinedWatcher> NewCombinedWatcher(std::vector<std::unique_ptr<Watcher>> watchers) {
  return std::make_unique<CombinedWatcher>(std::move(watchers));
}

}  // namespace watcher
