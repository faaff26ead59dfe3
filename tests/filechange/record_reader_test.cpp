#include "filechange/record_reader.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/receive.h"
#include "support/simulated_facility.h"
#include "support/temp_dir.h"

namespace filechange {
namespace {

using namespace std::chrono_literals;
using testing_support::Received;
using testing_support::ReceiveWithin;
using testing_support::SimulatedFacility;
using testing_support::TempDir;

// The direct back-end's pause after a short read.
constexpr std::chrono::milliseconds kPause = 100ms;

Host FacilityHost(const SimulatedFacility& facility) {
  Host host;
  host.facilityDir = facility.Dir();
  host.helperTool = facility.Sub("tarnix-backup-helper");
  return host;
}

std::unique_ptr<RecordReader> Open(const Host& host, std::chrono::milliseconds packageCheck = kPackageCheckInterval) {
  common::Result<std::unique_ptr<RecordReader>> watcher = NewRecordReader(kPause, host, packageCheck);
  EXPECT_TRUE(watcher) << watcher.error().Message();
  return watcher ? std::move(*watcher) : nullptr;
}

std::vector<uint64_t> Ids(const std::vector<Record>& events) {
  std::vector<uint64_t> ids;
  for (const Record& event : events) ids.push_back(event.Id);
  return ids;
}

// The events of whole batches until at least count have come; each batch is
// given back, so that later passes fill the lists of earlier ones.
std::vector<Record> Take(RecordReader& watcher, size_t count) {
  std::vector<Record> events;
  while (events.size() < count) {
    std::optional<std::vector<Record>> batch = ReceiveWithin(watcher.Events());
    if (!batch) break;
    EXPECT_FALSE(batch->empty());
    events.insert(events.end(), batch->begin(), batch->end());
    watcher.Recycle(std::move(*batch));
  }
  return events;
}

TEST(Reader, DeliversAPassInOrderAndAcknowledgesItOnceTaken) {
  SimulatedFacility facility;
  facility.Add(1, 0, 1000, "/home/u/a.php");
  facility.Add(2, 12, 1000, "/home/u/new\\nline");
  facility.Add(3, 6, 1001, "/home/v/b:c.php");
  std::unique_ptr<RecordReader> watcher = Open(FacilityHost(facility));

  // Nothing is acknowledged before the consumer has taken the pass.
  EXPECT_TRUE(facility.Flushes().empty());
  std::optional<std::vector<Record>> batch = ReceiveWithin(watcher->Events());
  ASSERT_TRUE(batch);
  ASSERT_TRUE(facility.WaitForFlush(3));
  EXPECT_EQ(*batch, (std::vector<Record>{{1, EventType::Create, 1000, "/home/u/a.php"},
                                       {2, EventType::Close, 1000, "/home/u/new\nline"},
                                       {3, EventType::Rename, 1001, "/home/v/b:c.php"}}));

  watcher->Recycle(std::move(*batch));
  facility.Add(4, 12, 1000, "/home/u/later.php");
  const std::vector<Record> later = Take(*watcher, 1);
  EXPECT_EQ(later, (std::vector<Record>{{4, EventType::Close, 1000, "/home/u/later.php"}}));
  ASSERT_TRUE(facility.WaitForFlush(4));
  // The simulation trims the events file after the flush, not within the
  // write as the kernel does: a pass in between reads the taken records
  // again and may acknowledge the same id once more.
  std::vector<uint64_t> flushes = facility.Flushes();
  flushes.erase(std::unique(flushes.begin(), flushes.end()), flushes.end());
  EXPECT_EQ(flushes, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(facility.Pending(), "");
  ASSERT_TRUE(watcher->Close());
  EXPECT_TRUE(watcher->isClosed());
}

TEST(Reader, AnUnparsableRecordWithAnIdIsReportedOnceAndAcknowledged) {
  SimulatedFacility facility;
  facility.AddRaw("1:12:1000:/a\n2:12:1000\n3:12:1000:/c\n");
  std::unique_ptr<RecordReader> watcher = Open(FacilityHost(facility));

  std::optional<common::Error> error = ReceiveWithin(watcher->Errors());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(),
            "1:12:1000:/a\n2:12:1000\n3:12:1000:/c\n parsed into: [{1 Close 1000 /a}], unexpected end: \"1000\"");
  EXPECT_EQ(Ids(Take(*watcher, 1)), std::vector<uint64_t>{1});
  // Acknowledged through the bad record, so the record behind it comes next.
  ASSERT_TRUE(facility.WaitForFlush(2));
  EXPECT_EQ(Ids(Take(*watcher, 1)), std::vector<uint64_t>{3});
  ASSERT_TRUE(facility.WaitForFlush(3));
  EXPECT_EQ(facility.Flushes(), (std::vector<uint64_t>{2, 3}));
  ASSERT_TRUE(watcher->Close());
  std::optional<common::Error> more;
  EXPECT_EQ(ReceiveWithin(watcher->Errors(), more), Received::Closed);  // reported once
}

// A record whose Id cannot be read cannot be acknowledged by itself: it is
// reported once, however many passes read it, and the records behind it are
// delivered; their acknowledgement takes it out of the facility.
TEST(Reader, ARecordWithoutAnIdIsSkippedOnceAndGoesWithALaterAcknowledgement) {
  SimulatedFacility facility;
  facility.AddRaw("no colons here\n");
  std::unique_ptr<RecordReader> watcher = Open(FacilityHost(facility));
  std::optional<common::Error> error = ReceiveWithin(watcher->Errors());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), "skipped a record without an Id: \"no colons here\"");

  // The passes from now on read the line again: it is not reported again.
  facility.AddRaw("2:12:1000:/b\nx:12:1000:/not-an-id\n4:12:1000:/d\n");
  error = ReceiveWithin(watcher->Errors());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), "skipped a record without an Id: \"x:12:1000:/not-an-id\"");
  EXPECT_EQ(Ids(Take(*watcher, 2)), (std::vector<uint64_t>{2, 4}));
  ASSERT_TRUE(facility.WaitForFlush(4));
  EXPECT_EQ(facility.Pending(), "");
  EXPECT_EQ(watcher->SkippedRecords(), 2u);

  facility.Add(5, 12, 1000, "/e");
  EXPECT_EQ(Ids(Take(*watcher, 1)), std::vector<uint64_t>{5});
  ASSERT_TRUE(watcher->Close());
  std::optional<common::Error> more;
  EXPECT_EQ(ReceiveWithin(watcher->Errors(), more), Received::Closed);
}

// A read that fills the buffer and ends inside a record leaves that record for
// the next pass. The file is not trimmed here, so every pass reads the same
// bytes again.
TEST(Reader, ARecordCutByAFullReadIsLeftForTheNextPass) {
  TempDir dir;
  std::string content;
  uint64_t id = 0;
  const std::string path = "/home/u/" + std::string(90, 'p');
  while (content.size() < kReadBufferSize + 200) content += std::to_string(++id) + ":12:1000:" + path + "\n";
  dir.Write("quillon/events", content);
  size_t complete = 0;  // records that end within the first kReadBufferSize bytes
  for (size_t end = content.find('\n'); end < kReadBufferSize; end = content.find('\n', end + 1)) ++complete;
  ASSERT_NE(content[kReadBufferSize - 1], '\n');

  Host host;
  host.facilityDir = dir.Sub("quillon/");
  host.helperTool = dir.Sub("absent");
  std::unique_ptr<RecordReader> watcher = Open(host);
  std::optional<std::vector<Record>> first = ReceiveWithin(watcher->Events());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), complete);
  for (size_t i = 0; i < complete; ++i) {
    EXPECT_EQ((*first)[i].Id, i + 1);
    EXPECT_EQ((*first)[i].Path, path);
  }
  std::optional<std::vector<Record>> second = ReceiveWithin(watcher->Events());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->front().Id, 1u);
  // Each pass rewrites "flush" with the same id, so a read can fall between
  // the truncation and the write: wait for the id rather than read once, and
  // judge the read that ended the wait, not a later one.
  const std::string flush = dir.Sub("quillon/flush");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string acknowledged = TempDir::Read(flush);
  while (acknowledged != std::to_string(complete) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    acknowledged = TempDir::Read(flush);
  }
  EXPECT_EQ(acknowledged, std::to_string(complete));
  ASSERT_TRUE(watcher->Close());
}

TEST(Reader, CloseEndsADeliveryNobodyTakesAndClosesBothChannels) {
  SimulatedFacility facility;
  facility.Add(1, 12, 1000, "/a");
  std::unique_ptr<RecordReader> watcher = Open(FacilityHost(facility));
  // The reader is blocked handing over its pass; Close must not wait for a taker.
  ASSERT_TRUE(watcher->Close());
  ASSERT_TRUE(watcher->Close());  // a second call does nothing
  std::optional<std::vector<Record>> event;
  EXPECT_EQ(ReceiveWithin(watcher->Events(), event), Received::Closed);
  std::optional<common::Error> error;
  EXPECT_EQ(ReceiveWithin(watcher->Errors(), error), Received::Closed);
  EXPECT_TRUE(facility.Flushes().empty());  // not taken, not acknowledged
}

TEST(Reader, TheDetectorReportsTheInstalledPackageUntilClosed) {
  SimulatedFacility facility;
  const Host host = FacilityHost(facility);
  std::unique_ptr<RecordReader> watcher = Open(host, 10ms);
  facility.Temp().Write("tarnix-backup-helper", "", 0755);
  std::optional<common::Error> error = ReceiveWithin(watcher->Errors());
  ASSERT_TRUE(error);
  EXPECT_TRUE(common::Is(*error, ErrPackageInstalled));
  EXPECT_EQ(error->Message(), "FC API userspace package got installed");
  ASSERT_TRUE(watcher->Close());
  std::optional<common::Error> after;
  EXPECT_EQ(ReceiveWithin(watcher->Errors(), after), Received::Closed);
}

TEST(Reader, AMissingEventsFileIsReturned) {
  TempDir dir;
  Host host;
  host.facilityDir = dir.Sub("quillon/");
  common::Result<std::unique_ptr<RecordReader>> watcher = NewRecordReader(kPause, host);
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().Message(), "open " + dir.Sub("quillon/events") + ": no such file or directory");
}

}  // namespace
}  // namespace filechange
