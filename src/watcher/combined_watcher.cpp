#include "watcher/combined_watcher.h"

#include <optional>
#include <utility>

namespace watcher {
namespace {

template <class T>
void Forward(const common::Chan<T>& input, const common::Chan<T>& output, const common::Chan<common::Unit>& discard) {
  bool discarding = false;
  while (std::optional<T> value = input.Recv()) {
    // Once discarding (or once the output is closed) the rest is only drained.
    if (!discarding) discarding = !common::SendUnless(discard, output, *value);
  }
}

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
common::Chan<T> Merge(Forwarders& forwarders, std::vector<common::Chan<T>> inputs,
                      common::Chan<common::Unit> discard) {
  common::Chan<T> output;
  {
    std::lock_guard lock(forwarders.mutex_);
    forwarders.running_ += inputs.size();
  }
  for (common::Chan<T>& input : inputs) {
    std::jthread task([&forwarders, input = std::move(input), output, discard] {
      Forward(input, output, discard);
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
  return Merge(forwarders, std::move(inputs), std::move(discard));
}

common::Chan<common::Error> MergeErrors(Forwarders& forwarders, std::vector<common::Chan<common::Error>> inputs,
                                        common::Chan<common::Unit> discard) {
  return Merge(forwarders, std::move(inputs), std::move(discard));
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
