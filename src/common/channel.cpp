#include "common/channel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <type_traits>

namespace common {
namespace detail {

void WaitQueue::Push(WaitEntry* entry) {
  entry->prev = tail;
  entry->next = nullptr;
  if (tail != nullptr) {
    tail->next = entry;
  } else {
    head = entry;
  }
  tail = entry;
  entry->queued = true;
}

void WaitQueue::Unlink(WaitEntry* entry) {
  if (entry->prev != nullptr) {
    entry->prev->next = entry->next;
  } else {
    head = entry->next;
  }
  if (entry->next != nullptr) {
    entry->next->prev = entry->prev;
  } else {
    tail = entry->prev;
  }
  entry->prev = entry->next = nullptr;
  entry->queued = false;
}

WaitEntry* WaitQueue::Claim() {
  while (head != nullptr) {
    WaitEntry* entry = head;
    Unlink(entry);
    if (entry->waiter->TryClaim(entry->caseIndex)) return entry;
    // Its waiter already fired through another case; the entry is stale.
  }
  return nullptr;
}

namespace {

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* deadline) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void Waiter::Wake() {
  // After the exchange the waiter may already have returned: the wake then
  // finds no sleeper on its word, or at worst wakes whatever sleeps there
  // now, and every futex sleeper checks its word again.
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) {
    (void)Futex(&state_, FUTEX_WAKE, 1, nullptr);
  }
}

bool Waiter::markSleeping() {
  uint32_t expected = kAwake;
  return !state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel) && expected == kWoken;
}

void Waiter::WaitWoken() {
  if (markSleeping()) return;
  while (state_.load(std::memory_order_acquire) != kWoken) {
    (void)Futex(&state_, FUTEX_WAIT_BITSET, kSleeping, nullptr);
  }
}

bool Waiter::WaitWokenUntil(Clock::time_point deadline) {
  // The steady clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET measures
  // an absolute deadline against by default.
  static_assert(std::is_same_v<Clock, std::chrono::steady_clock>);
  const auto sinceEpoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const timespec when{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count())};
  if (markSleeping()) return true;
  while (state_.load(std::memory_order_acquire) != kWoken) {
    if (Futex(&state_, FUTEX_WAIT_BITSET, kSleeping, &when) < 0 && errno == ETIMEDOUT) {
      return state_.load(std::memory_order_acquire) == kWoken;
    }
  }
  return true;
}

void Wakes::Run() {
  for (size_t i = 0; i < count_; ++i) inline_[i]->Wake();
  for (Waiter* waiter : spilled_) waiter->Wake();
  count_ = 0;
  spilled_.clear();
}

namespace {

// The distinct channel locks of a wait, always taken in address order so that
// two selects over the same channels cannot deadlock. A wait of a few cases,
// which is every wait on a hot path, keeps them without an allocation.
class CoreLocks {
 public:
  explicit CoreLocks(std::span<CaseOps* const> cases) {
    if (cases.size() > inline_.size()) spilled_.resize(cases.size());
    ChanCore** first = spilled_.empty() ? inline_.data() : spilled_.data();
    ChanCore** last = first;
    for (CaseOps* c : cases) {
      if (ChanCore* core = c->Core()) *last++ = core;
    }
    std::sort(first, last);
    cores_ = std::span(first, std::unique(first, last));
  }
  void Lock() {
    for (ChanCore* core : cores_) core->mutex.lock();
  }
  void Unlock() {
    for (ChanCore* core : cores_) core->mutex.unlock();
  }

 private:
  std::array<ChanCore*, 8> inline_;
  std::vector<ChanCore*> spilled_;
  std::span<ChanCore*> cores_;
};

size_t RandomStart(size_t n) {
  thread_local uint64_t state = reinterpret_cast<uintptr_t>(&state) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<size_t>(state % n);
}

}  // namespace

int WaitAny(std::span<CaseOps* const> cases, std::optional<Deadline> deadline, bool poll) {
  CoreLocks locks(cases);
  locks.Lock();
  const size_t n = cases.size();
  const bool due = deadline && deadline->when <= Clock::now();
  const size_t start = n > 1 ? RandomStart(n) : 0;
  for (size_t k = 0; k < n; ++k) {
    const int i = static_cast<int>((start + k) % n);
    if (due && i == deadline->caseIndex) {
      locks.Unlock();
      return i;
    }
    CaseOps* c = cases[i];
    Wakes wakes;
    if (c->Core() != nullptr && c->TryNow(wakes)) {
      locks.Unlock();
      wakes.Run();
      return i;
    }
  }
  if (due) {  // a deadline outside the cases' indices
    locks.Unlock();
    return deadline->caseIndex;
  }
  if (poll) {
    locks.Unlock();
    return -1;
  }

  Waiter waiter;
  int queued = 0;
  for (size_t i = 0; i < n; ++i) {
    if (cases[i]->Core() != nullptr) {
      cases[i]->Enqueue(&waiter, static_cast<int>(i));
      ++queued;
    }
  }
  locks.Unlock();

  if (!deadline) {
    waiter.WaitWoken();
  } else if (!waiter.WaitWokenUntil(deadline->when) && !waiter.TryClaim(deadline->caseIndex)) {
    // A channel completed us meanwhile: wait for it to finish the hand-off.
    waiter.WaitWoken();
  }
  const int fired = waiter.fired.load(std::memory_order_acquire);

  // The completer unlinked the entry it completed; leave the other queues.
  if (queued > 1 || (queued == 1 && deadline && fired == deadline->caseIndex)) {
    locks.Lock();
    for (CaseOps* c : cases) {
      if (c->Core() != nullptr) c->Dequeue();
    }
    locks.Unlock();
  }
  return fired;
}

}  // namespace detail

Select& Select::OnTimer(Timer& timer, std::function<void()> onFire) {
  cases_.push_back(std::make_unique<DeadlineHandler>(&timer, nullptr, std::move(onFire)));
  return *this;
}

Select& Select::Tick(Ticker& ticker, std::function<void()> onTick) {
  cases_.push_back(std::make_unique<DeadlineHandler>(nullptr, &ticker, std::move(onTick)));
  return *this;
}

Select& Select::Default(std::function<void()> onNone) {
  onNone_ = std::move(onNone);
  return *this;
}

int Select::Wait() {
  std::vector<detail::CaseOps*>& ops = ops_;
  ops.clear();
  std::optional<detail::Deadline> earliest;
  for (size_t i = 0; i < cases_.size(); ++i) {
    Handler* handler = cases_[i].get();
    handler->Prepare();
    ops.push_back(handler);
    if (auto* timed = handler->AsDeadline()) {
      const std::optional<Clock::time_point> when = timed->When();
      if (when && (!earliest || *when < earliest->when)) earliest = detail::Deadline{*when, static_cast<int>(i)};
    }
  }
  const int fired = detail::WaitAny(ops, earliest, onNone_ != nullptr);
  if (fired < 0) {
    onNone_();
    return -1;
  }
  Handler* handler = cases_[static_cast<size_t>(fired)].get();
  if (auto* timed = handler->AsDeadline()) {
    if (timed->timer != nullptr) {
      timed->timer->Stop();
    } else {
      timed->ticker->Advance(Clock::now());
    }
  }
  handler->Run();
  return fired;
}

bool SleepUnless(const Chan<Unit>& stop, Clock::duration pause) {
  bool stopped = false;
  Timer timer(pause);
  Select()
      .Recv(stop, [&](std::optional<Unit>) { stopped = true; })
      .OnTimer(timer, [] {})
      .Wait();
  return !stopped;
}

}  // namespace common
