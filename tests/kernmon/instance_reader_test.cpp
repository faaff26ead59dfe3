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

 private:
  bool step() {
    std::array<std::byte, 16> buffer;
    common::Result<bool> ready = reader_->Wait();
    if (!ready || reader_->Stopping()) return false;
    if (!*ready) return reader_->OfferBatch();
    common::Result<std::optional<size_t>> read = reader_->ReadReady(pipe_.read.Get(), buffer);
    if (!read || reader_->Stopping()) return false;
    if (!*read) return reader_->OfferBatch();
    for (size_t i = 0; i < **read; ++i) reader_->Batch().push_back(Event{"e", Op::Write, {}});
    return reader_->OfferBatch();
  }

  common::Pipe pipe_;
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

TEST(InstanceReader, CloseEndsAReaderHoldingABacklog) {
  PipeReader pipe(10);
  pipe.Write(40);  // more than the limit: the reader ends up waiting for a consumer that never comes
  pipe.Reader().Close();
  EXPECT_FALSE(pipe.Reader().Events().Recv());
}

}  // namespace
}  // namespace kernmon
