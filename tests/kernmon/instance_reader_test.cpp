#include "kernmon/instance_reader.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kernmon {
namespace {

// A reader whose instance is a pipe: every byte read is one event.
class PipeReader {
 public:
  explicit PipeReader(size_t backlogLimit) {
    auto pipe = common::MakePipe();
    EXPECT_TRUE(pipe);
    pipe_ = std::move(*pipe);
    auto poller = NewFdPoller(pipe_.read.Get());
    EXPECT_TRUE(poller);
    reader_.emplace(std::move(*poller), backlogLimit);
    task_ = std::jthread([this] { reader_->Run([this] { return step(); }, [] {}); });
  }
  ~PipeReader() {
    reader_->Close();
    task_.join();
  }

  void Write(size_t events) {
    const std::string bytes(events, 'e');
    ASSERT_EQ(::write(pipe_.write.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the reader has taken every byte out of the pipe.
  void WaitUntilRead() {
    for (int pending = 1; pending > 0; std::this_thread::yield()) ASSERT_EQ(::ioctl(pipe_.read.Get(), FIONREAD, &pending), 0);
  }
  InstanceReader& Reader() { return *reader_; }
  int WriteEnd() const { return pipe_.write.Get(); }

 private:
  bool step() {
    std::array<std::byte, 16> buffer;
    common::Result<bool> ready = reader_->Wait();
    if (!ready || reader_->Stopping()) return false;
    if (!*ready) return reader_->OfferBatch();
    before_ = common::WallClock::now();
    common::Result<std::optional<size_t>> read = reader_->ReadReady(pipe_.read.Get(), buffer);
    if (!read || reader_->Stopping()) return false;
    if (!*read) return reader_->OfferBatch();
    for (size_t i = 0; i < **read; ++i) reader_->Batch().push_back(Event{"e", Op::Write, {}});
    if (!reader_->OfferBatch()) return false;
    // A byte "o" stands for an overflow; a read that left room took all there was.
    if (**read > 0 && static_cast<char>(buffer[**read - 1]) == 'o' && !reader_->OfferOverflow()) return false;
    if (**read < buffer.size()) reader_->MarkDrained(before_);
    return true;
  }

  common::Pipe pipe_;
  common::WallTime before_;  // the reader's own
  std::optional<InstanceReader> reader_;
  std::jthread task_;
};

TEST(InstanceReader, GathersEventsWhileTheConsumerIsBusyUpToTheBacklogLimit) {
  PipeReader pipe(100);
  // Nobody receives: the reader goes on reading, into one batch.
  pipe.Write(60);
  pipe.WaitUntilRead();
  pipe.Write(30);
  pipe.WaitUntilRead();
  std::optional<EventBatch> batch = pipe.Reader().Events().Recv();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 90u);

  // Past the limit the reader waits for the consumer; the rest stays in the pipe meanwhile.
  pipe.Write(250);
  size_t received = 0;
  while (received < 250) {
    batch = pipe.Reader().Events().Recv();
    ASSERT_TRUE(batch);
    EXPECT_LE(batch->size(), 100u + 16u) << "a full batch and at most one read more";
    received += batch->size();
  }
  EXPECT_EQ(received, 250u);
}

TEST(InstanceReader, KeptBatchIsOfferedAgainWhenNothingMoreComes) {
  PipeReader pipe(100);
  pipe.Write(5);
  pipe.WaitUntilRead();
  // The reader is waiting on a quiet pipe with the batch kept: it offers
  // it again at its next pause.
  std::optional<EventBatch> batch = pipe.Reader().Events().Recv();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 5u);
}

TEST(InstanceReader, WithoutBacklogEveryReadWaitsForTheConsumer) {
  PipeReader pipe(0);
  pipe.Write(40);
  std::optional<EventBatch> batch = pipe.Reader().Events().Recv();
  ASSERT_TRUE(batch);
  EXPECT_LE(batch->size(), 16u) << "one read's worth";
}

// What the reader tells of the queue: a moment and the hand-overs that hold
// what was queued before it. It moves on with reads that empty the queue,
// and with an idle look; an overflow carries the moment before it.
TEST(InstanceReader, TellsWhenItLastFoundTheQueueEmptyAndWhatHoldsWhatCameBefore) {
  PipeReader pipe(0);
  const common::WallTime made = common::WallClock::now();
  const InstanceReader::Drained first = pipe.Reader().LastDrained();
  EXPECT_EQ(first.handOvers, 0u);
  EXPECT_LE(first.before, made);

  pipe.Write(3);
  ASSERT_TRUE(pipe.Reader().Events().Recv());
  const common::WallTime written = common::WallClock::now();
  // A look begun after the read, idle, finds nothing queued.
  std::this_thread::sleep_for(2 * InstanceReader::kIdleLook + std::chrono::milliseconds(500));
  const InstanceReader::Drained idle = pipe.Reader().LastDrained();
  EXPECT_EQ(idle.handOvers, 1u);
  EXPECT_GE(idle.before, written);

  // An overflow after two events: the events go first, then the overflow
  // with the moment the queue was last found empty, before its read.
  const common::WallTime beforeOverflow = pipe.Reader().LastDrained().before;
  const common::WallTime lost = common::WallClock::now();
  ASSERT_EQ(::write(pipe.WriteEnd(), "eo", 2), 2);
  ASSERT_TRUE(pipe.Reader().Events().Recv());
  std::optional<common::Error> overflow = pipe.Reader().Errors().Recv();
  ASSERT_TRUE(overflow);
  EXPECT_TRUE(common::Is(*overflow, ErrEventOverflow));
  EXPECT_EQ(overflow->Message(), "queue overflow");
  const auto* since = common::As<QueueOverflowError>(*overflow);
  ASSERT_NE(since, nullptr);
  EXPECT_GE(since->Since, beforeOverflow);
  EXPECT_LE(since->Since, lost) << "the moment is before the loss";
}

TEST(InstanceReader, CloseEndsAReaderHoldingABacklog) {
  PipeReader pipe(10);
  pipe.Write(40);  // more than the limit: the reader ends up waiting for a consumer that never comes
  pipe.Reader().Close();
  EXPECT_FALSE(pipe.Reader().Events().Recv());
}

}  // namespace
}  // namespace kernmon
