/*
 * Turns blocked signals into values on a channel. Start opens a non-blocking signalfd for the set
 * and an eventfd, then starts a thread that polls both. When the signal descriptor is readable,
 * ForwardPending drains it and offers each number to the channel. The destructor writes the
 * eventfd, which makes the thread return, and then joins it. State lives on the heap and is owned
 * by the notifier, so the raw pointer the thread holds stays valid until the join.
 */
#include "common/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/fd.h"

namespace common {
namespace {

Result<sigset_t> MakeSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) {
    if (sigaddset(&set, signal) != 0) return Fail(Error::FromErrno(errno, fmt::format("signal {}", signal)));
  }
  return set;
}

// Reads every pending signal from the descriptor and offers each to out.
void ForwardPending(const Fd& signals, const Chan<int>& out) {
  signalfd_siginfo info;
  // The descriptor is non-blocking, so the loop ends when no signal is left and read fails with
  // EAGAIN, or on any other error.
  while (::read(signals.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int number = static_cast<int>(info.ssi_signo);
    // The Default branch means a full channel does not block the forwarder; it moves on to the
    // next pending signal.
    Select().Send(out, number, [](bool) {}).Default([] {}).Wait();
  }
}

}  // namespace

struct SignalNotifier::State {
  Fd signals;  // non-blocking signal descriptor
  Fd wake;     // non-blocking event counter; written once to stop
  Chan<int> out;
  std::jthread forwarder;
};

Status BlockSignals(std::initializer_list<int> signals) {
  Result<sigset_t> set = MakeSet(signals);
  if (!set) return Fail(set.error());
  // pthread_sigmask returns its error number instead of setting errno.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &*set, nullptr); rc != 0) {
    return Fail(Error::FromErrno(rc, "pthread_sigmask"));
  }
  return {};
}

Status IgnoreSignals(std::span<const int> signals) {
  for (int signal : signals) {
    // The disposition applies to the whole process, not just the calling thread.
    if (::signal(signal, SIG_IGN) == SIG_ERR) return Fail(Error::FromErrno(errno, fmt::format("signal {}", signal)));
  }
  return {};
}

Result<std::unique_ptr<SignalNotifier>> SignalNotifier::Start(std::initializer_list<int> signals, Chan<int> out) {
  Result<sigset_t> set = MakeSet(signals);
  if (!set) return Fail(set.error());
  auto state = std::make_unique<State>();
  state->signals.Reset(::signalfd(-1, &*set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!state->signals) return Fail(Error::FromErrno(errno, "signalfd"));
  state->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return Fail(Error::FromErrno(errno, "eventfd"));
  state->out = std::move(out);
  State* s = state.get();
  // The thread starts only after both descriptors are open, so every early return above leaves no
  // thread behind.
  s->forwarder = std::jthread([s] {
    pollfd fds[] = {{s->signals.Get(), POLLIN, 0}, {s->wake.Get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // only an invalid argument can bring us here: nothing to forward any more
      }
      // The stop request is checked first, so it wins even when signals are pending.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) ForwardPending(s->signals, s->out);
    }
  });
  return std::unique_ptr<SignalNotifier>(new SignalNotifier(std::move(state)));
}

SignalNotifier::SignalNotifier(std::unique_ptr<State> state) : state_(std::move(state)) {}

SignalNotifier::~SignalNotifier() {
  const uint64_t one = 1;
  // The counter cannot overflow from one write; the write only fails on a bad descriptor.
  [[maybe_unused]] const ssize_t n = ::write(state_->wake.Get(), &one, sizeof one);
  // Joined here, before State and the descriptors the thread polls are destroyed.
  state_->forwarder.join();
}

}  // namespace common
