#include "kernmon/instance_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace kernmon {

namespace {

using namespace std::chrono_literals;

constexpr auto kBatchPause = 10ms;

}  // namespace

InstanceReader::InstanceReader(FdPoller poller, size_t backlogLimit)
    : poller_(std::move(poller)),
      backlogLimit_(backlogLimit),
      // Nothing queued before the instance existed is its to report.
      drainedBefore_(common::WallClock::now()),
      drained_{0, drainedBefore_} {
  handOverBatch_.Send(events_, batch_, [this](bool sent) { batchDelivered_ = sent; })
      .Recv(done_, [this](std::optional<common::Unit>) { batchDelivered_ = false; });
  offerBatch_.Send(events_, batch_, [this](bool sent) { batchDelivered_ = sent; })
      .Recv(done_, [this](std::optional<common::Unit>) { batchDelivered_ = false; })
      .Default([this] { batchDelivered_ = false; });
}

void InstanceReader::Run(const std::function<bool()>& step, const std::function<void()>& release) {
  while (!Stopping() && step()) {
  }
  {
    std::lock_guard lock(pollerMu_);
    (void)poller_.Close();
  }
  release();
  batch_.clear();
  events_.Close();
  errors_.Close();
  doneResp_.Close();
}

void InstanceReader::Close() {
  if (!stopping_.exchange(true)) {
    done_.Close();
    std::lock_guard lock(pollerMu_);
    // A failed wake-up leaves nothing to do: the reader also stops at its next record.
    (void)poller_.Wake();
  }
  (void)doneResp_.Recv();
}

common::Result<bool> InstanceReader::Wait() {
  // A batch kept for a busy consumer is offered again after the batch pause
  // even when nothing new comes.
  if (!batch_.empty()) return poller_.Wait(kBatchPause);
  // An idle reader looks once in a while: a wait that finds nothing queued
  // tells that everything queued before it began has been read.
  const common::WallTime before = common::WallClock::now();
  common::Result<bool> ready = poller_.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLook));
  if (ready && !*ready && !Stopping()) MarkDrained(before);
  return ready;
}

common::Result<std::optional<size_t>> InstanceReader::ReadReady(int fd, std::span<std::byte> buffer) {
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  if (errno == EINTR || errno == EAGAIN) return std::optional<size_t>();
  return common::Fail(common::Error::FromErrno(errno, "read"));
}

bool InstanceReader::PauseForBatch() { return common::SleepUnless(done_, kBatchPause); }

bool InstanceReader::HandOverBatch() {
  if (batch_.empty()) return true;
  handOverBatch_.Wait();
  batch_.clear();  // moved from when taken; dropped when Close came first
  return counted(batchDelivered_);
}

bool InstanceReader::OfferBatch() {
  if (batch_.size() >= backlogLimit_) return HandOverBatch();
  if (batch_.empty()) return true;
  if (offerBatch_.Wait() < 0) return true;  // the consumer is busy: the batch waits
  batch_.clear();
  return counted(batchDelivered_);
}

bool InstanceReader::OfferError(common::Error err) { return counted(common::SendUnless(done_, errors_, err)); }

bool InstanceReader::OfferOverflow() { return OfferError(OverflowSince(drainedBefore_)); }

bool InstanceReader::counted(bool delivered) {
  if (!delivered) return false;
  ++handOvers_;
  publishDrained();
  return true;
}

void InstanceReader::MarkDrained(common::WallTime before) {
  // A clock stepped back does not take back what was told.
  drainedBefore_ = std::max(drainedBefore_, before);
  publishDrained();
}

void InstanceReader::publishDrained() {
  // Events held back for a busy consumer have not been handed over yet.
  if (!batch_.empty()) return;
  std::lock_guard lock(drainedMu_);
  drained_ = Drained{handOvers_, drainedBefore_};
}

InstanceReader::Drained InstanceReader::LastDrained() const {
  std::lock_guard lock(drainedMu_);
  return drained_;
}

}  // namespace kernmon
