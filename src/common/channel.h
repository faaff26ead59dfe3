// Channels: the one way tasks hand values to each other.
//
//   Chan<T> ch;          unbuffered: Send returns only once a receiver took the value
//   Chan<T> ch(16);      buffered: Send waits only while 16 values are queued
//   ch.Close();          receivers drain what is queued, then get nullopt;
//                        blocked and later senders get ChanStatus::Closed
//
// A Chan<T> is a handle: copies refer to the same channel. A default-made
// handle with no channel (`Chan<T>::Nil()`) is never ready, which disables a
// select case as a nil channel does in Go.
//
// Select waits for the first of several cases to be ready and runs exactly one
// of them, chosen fairly among those ready at once; handlers run after every
// channel lock is released. Timers and tickers are deadlines of the select
// itself, so waiting for them costs no thread.
//
//   Select()
//       .Recv(events, [&](std::optional<FileEvent> ev) { ... })
//       .Recv(stop, [&](std::optional<Unit>) { stopping = true; })
//       .Tick(ticker, [&] { Flush(); })
//       .Wait();
//
// A Select keeps references to the channels, values, timers and tickers it is
// given; they must outlive it. It may be built once and waited on repeatedly.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace common {

// The payload of channels that only signal (stop requests, replies, "done").
struct Unit {};

enum class ChanStatus { Ok, Closed };

// When a full buffered channel lets its blocked senders in again.
enum class Refill {
  // As each value is taken, as in Go.
  EachValue,
  // Once the buffer has drained to half. A producer that comes in bursts (a
  // back-end with a batch of kernel events) against a slower consumer then
  // sleeps and wakes once per half buffer instead of once per value: two
  // thread switches per value are what a hand-off costs otherwise. A blocked
  // sender may wait while the buffer has room, so use it only for a stream
  // whose consumer keeps receiving until the channel closes.
  HalfDrained,
};

using Clock = std::chrono::steady_clock;

// A one-shot deadline for Select. Stopped until Reset; fires once, then stops.
class Timer {
 public:
  Timer() = default;
  explicit Timer(Clock::duration after) { Reset(after); }
  void Reset(Clock::duration after) { deadline_ = Clock::now() + after; }
  void Stop() { deadline_.reset(); }
  bool Armed() const { return deadline_.has_value(); }

 private:
  friend class Select;
  std::optional<Clock::time_point> deadline_;
};

// A periodic deadline for Select. A receiver slower than the period sees at
// most one pending tick: missed ticks are dropped, as a one-slot tick channel would.
class Ticker {
 public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}
  Clock::duration Period() const { return period_; }

 private:
  friend class Select;
  void Advance(Clock::time_point now) {
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }
  Clock::duration period_;
  Clock::time_point next_;
};

namespace detail {

struct Waiter;

// One waiting case, linked into a channel's send or receive queue. Lives in the
// frame of the waiting operation; guarded by the channel's lock.
struct WaitEntry {
  Waiter* waiter = nullptr;
  int caseIndex = 0;
  void* slot = nullptr;  // receive: std::optional<T>*; send: T*
  bool closed = false;   // set by whoever completes the entry: the channel was closed
  bool queued = false;
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
};

struct WaitQueue {
  WaitEntry* head = nullptr;
  WaitEntry* tail = nullptr;
  void Push(WaitEntry* entry);
  void Unlink(WaitEntry* entry);
  // The first entry whose waiter could be claimed for it (now unlinked), or
  // nullptr; entries of waiters claimed elsewhere are dropped on the way.
  WaitEntry* Claim();
};

// One blocked Send, Recv or Select. The first completer claims it by setting
// `fired` to its case; it then fills the slot and wakes it.
//
// The wake-up is a futex word rather than a mutex and condition variable: a
// hand-off then costs the waker one system call, and only when the waiter
// has gone to sleep, and the woken waiter none, where a condition variable
// notified under its mutex costs a wake, and often a second sleep and wake
// on that mutex.
struct Waiter {
  std::atomic<int> fired{-1};

  bool TryClaim(int caseIndex) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, caseIndex, std::memory_order_acq_rel);
  }
  // Once called, the waiter may return at any moment and end its life.
  void Wake();
  // Until Wake has been called. Spurious wake-ups are absorbed here.
  void WaitWoken();
  // Until Wake has been called (true) or `deadline` passes (false).
  bool WaitWokenUntil(Clock::time_point deadline);

 private:
  enum State : uint32_t { kAwake, kSleeping, kWoken };
  // Marks the waiter as going to sleep, unless Wake came first: true then.
  bool markSleeping();
  std::atomic<uint32_t> state_{kAwake};
};

// The waiters an operation completed, woken once it has let go of the
// channel locks: one woken while they are held would wake only to wait for
// them. A claimed waiter stays blocked until it is woken, so it outlives
// its place here.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  void Add(Waiter* waiter) {
    if (count_ < inline_.size()) {
      inline_[count_++] = waiter;
    } else {
      spilled_.push_back(waiter);
    }
  }
  // With no channel lock held.
  void Run();

 private:
  std::array<Waiter*, 4> inline_{};
  size_t count_ = 0;
  std::vector<Waiter*> spilled_;
};

struct ChanCore {
  std::mutex mutex;
  bool closed = false;
  WaitQueue receivers;
  WaitQueue senders;
};

// A case as the waiting machinery sees it.
class CaseOps {
 public:
  virtual ~CaseOps() = default;
  // The channel, or nullptr for a case that can never be ready (nil channel).
  virtual ChanCore* Core() = 0;
  // Under the core's lock: completes the case now when possible; the
  // waiters it completed on the way go to wakes.
  virtual bool TryNow(Wakes& wakes) = 0;
  // Under the core's lock: waits in the channel's queue.
  virtual void Enqueue(Waiter* waiter, int caseIndex) = 0;
  // Under the core's lock: leaves the queue if still there.
  virtual void Dequeue() = 0;
  // After the case fired, with no lock held.
  virtual void Run() = 0;
};

struct Deadline {
  Clock::time_point when;
  int caseIndex;
};

// Waits until one of `cases` completes or the earliest deadline passes; gives
// the index of what fired (into cases, or the deadline's index), or -1 when
// `poll` is set and nothing is ready now.
int WaitAny(std::span<CaseOps* const> cases, std::optional<Deadline> deadline, bool poll);

template <class T>
struct ChanState {
  ChanState(size_t capacity, Refill refill)
      : capacity(capacity), refillAt(refill == Refill::HalfDrained ? capacity / 2 : capacity) {}
  ChanCore core;
  size_t capacity;
  size_t refillAt;  // blocked senders move in once no more values than this are queued
  std::deque<T> buffer;
};

template <class T>
class RecvCase : public CaseOps {
 public:
  explicit RecvCase(ChanState<T>* state) : state_(state) {}
  ChanCore* Core() override { return state_ ? &state_->core : nullptr; }
  bool TryNow(Wakes& wakes) override {
    if (!state_->buffer.empty()) {
      received_.emplace(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
      // Senders waiting for room move their values into the freed slots.
      if (state_->buffer.size() <= state_->refillAt) {
        while (state_->buffer.size() < state_->capacity) {
          WaitEntry* sender = state_->core.senders.Claim();
          if (sender == nullptr) break;
          state_->buffer.push_back(std::move(*static_cast<T*>(sender->slot)));
          wakes.Add(sender->waiter);
        }
      }
      return true;
    }
    if (WaitEntry* sender = state_->core.senders.Claim()) {
      received_.emplace(std::move(*static_cast<T*>(sender->slot)));
      wakes.Add(sender->waiter);
      return true;
    }
    return state_->core.closed;  // closed and drained: nullopt
  }
  void Enqueue(Waiter* waiter, int caseIndex) override {
    entry_ = WaitEntry{waiter, caseIndex, &received_};
    state_->core.receivers.Push(&entry_);
  }
  void Dequeue() override {
    if (entry_.queued) state_->core.receivers.Unlink(&entry_);
  }
  void Run() override {}
  std::optional<T> Take() { return std::exchange(received_, std::nullopt); }

 private:
  ChanState<T>* state_;
  std::optional<T> received_;
  WaitEntry entry_;
};

template <class T>
class SendCase : public CaseOps {
 public:
  SendCase(ChanState<T>* state, T* value) : state_(state), value_(value) {}
  ChanCore* Core() override { return state_ ? &state_->core : nullptr; }
  bool TryNow(Wakes& wakes) override {
    entry_.closed = state_->core.closed;
    if (entry_.closed) return true;
    if (WaitEntry* receiver = state_->core.receivers.Claim()) {
      static_cast<std::optional<T>*>(receiver->slot)->emplace(std::move(*value_));
      wakes.Add(receiver->waiter);
      return true;
    }
    if (state_->buffer.size() < state_->capacity) {
      state_->buffer.push_back(std::move(*value_));
      return true;
    }
    return false;
  }
  void Enqueue(Waiter* waiter, int caseIndex) override {
    entry_ = WaitEntry{waiter, caseIndex, value_};
    state_->core.senders.Push(&entry_);
  }
  void Dequeue() override {
    if (entry_.queued) state_->core.senders.Unlink(&entry_);
  }
  void Run() override {}
  // After the case fired: whether the value was taken (false: the channel was closed).
  bool Sent() const { return !entry_.closed; }

 private:
  ChanState<T>* state_;
  T* value_;
  WaitEntry entry_;
};

}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0, Refill refill = Refill::EachValue)
      : state_(std::make_shared<detail::ChanState<T>>(capacity, refill)) {}
  static Chan Nil() { return Chan(nullptr); }

  // Waits until a receiver takes the value (unbuffered) or there is room
  // (buffered). Closed: the value was not delivered.
  ChanStatus Send(T value) const {
    detail::SendCase<T> sendCase(state_.get(), &value);
    detail::CaseOps* cases[] = {&sendCase};
    detail::WaitAny(cases, std::nullopt, false);
    return sendCase.Sent() ? ChanStatus::Ok : ChanStatus::Closed;
  }

  // The next value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    detail::RecvCase<T> recvCase(state_.get());
    detail::CaseOps* cases[] = {&recvCase};
    detail::WaitAny(cases, std::nullopt, false);
    return recvCase.Take();
  }

  // Moves values from the front of `values` into the channel for as long as
  // that needs no wait (to waiting receivers, then into free room in the
  // buffer), all under one lock: a receiver waiting for them is woken once
  // for the lot. Gives how many were taken (moved from); none once closed.
  size_t SendReady(std::span<T> values) const;

  // Closes the channel; false when it was closed already.
  bool Close() const;

  bool IsNil() const { return state_ == nullptr; }
  size_t Len() const {
    std::lock_guard lock(state_->core.mutex);
    return state_->buffer.size();
  }
  size_t Capacity() const { return state_->capacity; }
  bool operator==(const Chan& other) const { return state_ == other.state_; }

 private:
  friend class Select;
  explicit Chan(std::nullptr_t) {}
  std::shared_ptr<detail::ChanState<T>> state_;
};

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // onValue(std::optional<T>): the value, or nullopt when the channel is closed.
  template <class T, class F>
  Select& Recv(const Chan<T>& channel, F&& onValue) {
    cases_.push_back(std::make_unique<RecvHandler<T>>(channel, std::forward<F>(onValue)));
    return *this;
  }
  // Sends `value` (moved from when taken); onDone(bool sent), false when closed.
  template <class T, class F>
  Select& Send(const Chan<T>& channel, T& value, F&& onDone) {
    cases_.push_back(std::make_unique<SendHandler<T>>(channel, value, std::forward<F>(onDone)));
    return *this;
  }
  Select& OnTimer(Timer& timer, std::function<void()> onFire);
  Select& Tick(Ticker& ticker, std::function<void()> onTick);
  // Runs when no other case is ready at once; Wait then never blocks.
  Select& Default(std::function<void()> onNone);

  // Waits for one case, runs its handler, and gives the case's index in the
  // order the cases were added.
  int Wait();

 private:
  // A case of this select; Prepare re-reads its channel handle before each wait.
  class DeadlineHandler;
  class Handler : public detail::CaseOps {
   public:
    virtual void Prepare() = 0;
    // The timer or ticker case this is, if it is one.
    virtual DeadlineHandler* AsDeadline() { return nullptr; }
  };

  template <class T>
  class RecvHandler : public Handler {
   public:
    template <class F>
    RecvHandler(const Chan<T>& channel, F&& onValue) : channel_(&channel), onValue_(std::forward<F>(onValue)) {}
    void Prepare() override { current_.emplace(channel_->state_.get()); }
    detail::ChanCore* Core() override { return current_->Core(); }
    bool TryNow(detail::Wakes& wakes) override { return current_->TryNow(wakes); }
    void Enqueue(detail::Waiter* w, int i) override { current_->Enqueue(w, i); }
    void Dequeue() override { current_->Dequeue(); }
    void Run() override { onValue_(current_->Take()); }

   private:
    const Chan<T>* channel_;
    std::function<void(std::optional<T>)> onValue_;
    std::optional<detail::RecvCase<T>> current_;
  };

  template <class T>
  class SendHandler : public Handler {
   public:
    template <class F>
    SendHandler(const Chan<T>& channel, T& value, F&& onDone)
        : channel_(&channel), value_(&value), onDone_(std::forward<F>(onDone)) {}
    void Prepare() override { current_.emplace(channel_->state_.get(), value_); }
    detail::ChanCore* Core() override { return current_->Core(); }
    bool TryNow(detail::Wakes& wakes) override { return current_->TryNow(wakes); }
    void Enqueue(detail::Waiter* w, int i) override { current_->Enqueue(w, i); }
    void Dequeue() override { current_->Dequeue(); }
    void Run() override { onDone_(current_->Sent()); }

   private:
    const Chan<T>* channel_;
    T* value_;
    std::function<void(bool)> onDone_;
    std::optional<detail::SendCase<T>> current_;
  };

  // Timers and tickers: never ready through a channel, only through the deadline.
  class DeadlineHandler : public Handler {
   public:
    DeadlineHandler(Timer* timer, Ticker* ticker, std::function<void()> onFire)
        : timer(timer), ticker(ticker), onFire(std::move(onFire)) {}
    void Prepare() override {}
    detail::ChanCore* Core() override { return nullptr; }
    bool TryNow(detail::Wakes&) override { return false; }
    void Enqueue(detail::Waiter*, int) override {}
    void Dequeue() override {}
    void Run() override { onFire(); }
    DeadlineHandler* AsDeadline() override { return this; }
    std::optional<Clock::time_point> When() const {
      if (timer != nullptr) return timer->deadline_;
      return ticker->next_;
    }
    Timer* timer;
    Ticker* ticker;
    std::function<void()> onFire;
  };

  std::vector<std::unique_ptr<Handler>> cases_;
  std::vector<detail::CaseOps*> ops_;  // the cases of the current wait, kept for the next
  std::function<void()> onNone_;
};

template <class T>
size_t Chan<T>::SendReady(std::span<T> values) const {
  if (IsNil()) return 0;
  detail::Wakes wakes;
  size_t taken = 0;
  {
    std::lock_guard lock(state_->core.mutex);
    for (; taken < values.size(); ++taken) {
      detail::SendCase<T> attempt(state_.get(), &values[taken]);
      if (!attempt.TryNow(wakes) || !attempt.Sent()) break;
    }
  }
  wakes.Run();
  return taken;
}

template <class T>
bool Chan<T>::Close() const {
  detail::Wakes wakes;
  {
    std::lock_guard lock(state_->core.mutex);
    if (state_->core.closed) return false;
    state_->core.closed = true;
    for (detail::WaitQueue* queue : {&state_->core.receivers, &state_->core.senders}) {
      while (detail::WaitEntry* entry = queue->Claim()) {
        entry->closed = true;
        wakes.Add(entry->waiter);
      }
    }
  }
  wakes.Run();
  return true;
}

// Waits for the given time unless stop is closed (or sends) first: a pause
// that Close ends at once. False when stop came first.
bool SleepUnless(const Chan<Unit>& stop, Clock::duration pause);

// Sends value (moved from when taken) unless stop is closed (or sends)
// first: a hand-over that never outlives a stop. True when it was taken;
// false when stop came first or the channel is closed.
template <class T>
bool SendUnless(const Chan<Unit>& stop, const Chan<T>& channel, T& value) {
  bool sent = false;
  Select().Send(channel, value, [&](bool taken) { sent = taken; }).Recv(stop, [](std::optional<Unit>) {}).Wait();
  return sent;
}

// Closes a channel when the scope ends, on every path out of it.
template <class T>
class CloseOnExit {
 public:
  explicit CloseOnExit(Chan<T> channel) : channel_(std::move(channel)) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { channel_.Close(); }

 private:
  Chan<T> channel_;
};

}  // namespace common
