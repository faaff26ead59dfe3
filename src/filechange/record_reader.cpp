#include "filechange/record_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "logging/capture.h"
#include "utils/files.h"

namespace filechange {
namespace {

// A read that filled the whole buffer may end inside a record. That record is
// left for the next pass, which reads it whole: parsed now, it would fail or
// give a shortened path, and be acknowledged with the rest.
std::string_view withoutCutRecord(std::string_view bytes) {
  if (bytes.size() < kReadBufferSize || bytes.ends_with('\n')) return bytes;
  const size_t lastEnd = bytes.rfind('\n');
  if (lastEnd == std::string_view::npos) return bytes;  // no record fits: let it fail to parse
  return bytes.substr(0, lastEnd + 1);
}

}  // namespace

common::Result<std::unique_ptr<RecordReader>> NewRecordReader(std::chrono::milliseconds timeToSleep, const Host& host,
                                                    std::chrono::milliseconds packageCheckInterval) {
  ControlFiles controls(host.facilityDir);
  common::Fd fd(::open(controls.events.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::Fail(common::PathError("open", controls.events, errno));
  std::unique_ptr<RecordReader> reader(new RecordReader(std::move(fd), std::move(controls), timeToSleep));
  RecordReader* self = reader.get();
  self->reader_ = std::jthread([self] { logging::RunTask([self] { self->readEvents(); }); });
  self->detector_ = std::jthread([self, helperTool = host.helperTool, packageCheckInterval] {
    logging::RunTask([&] { self->detectPackage(helperTool, packageCheckInterval); });
  });
  return reader;
}

RecordReader::RecordReader(common::Fd fd, ControlFiles controls, std::chrono::milliseconds timeToSleep)
    : fd_(std::move(fd)),
      controls_(std::move(controls)),
      timeToSleep_(timeToSleep),
      readBuffer_(new char[kReadBufferSize]) {
  deliverBatch_.Send(events_, parsed_, [this](bool taken) { delivered_ = taken; })
      .Recv(done_, [](std::optional<common::Unit>) {});
}

RecordReader::~RecordReader() { (void)Close(); }

common::Status RecordReader::Close() {
  std::lock_guard lock(closeMutex_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  done_.Close();
  if (reader_.joinable()) reader_.join();
  if (detector_.joinable()) detector_.join();
  return {};
}

void RecordReader::Recycle(std::vector<Record> batch) {
  if (batch.capacity() == 0) return;
  std::lock_guard lock(spareMutex_);
  if (spare_.size() < kSpareBatches) spare_.push_back(std::move(batch));
}

void RecordReader::nextBatch() {
  {
    std::lock_guard lock(spareMutex_);
    if (!spare_.empty()) {
      parsed_ = std::move(spare_.back());
      spare_.pop_back();
      return;
    }
  }
  parsed_.reserve(kEventsPerPass);
}

bool RecordReader::deliver() {
  delivered_ = false;
  deliverBatch_.Wait();
  return delivered_;
}

bool RecordReader::report(common::Error error) {
  return common::SendUnless(done_, errors_, error);
}

bool RecordReader::pause() { return common::SleepUnless(done_, timeToSleep_); }

void RecordReader::readEvents() {
  while (!isClosed()) {
    // From offset 0 every pass, without a seek of its own.
    ssize_t count = ::pread(fd_.Get(), readBuffer_.get(), kReadBufferSize, 0);
    if (count < 0 && errno == EINTR) continue;
    if (isClosed()) break;
    if (count < 0) {
      (void)report(common::PathError("read", controls_.events, errno));
      count = 0;
    }
    const std::string_view bytes(readBuffer_.get(), static_cast<size_t>(count));

    if (parsed_.capacity() == 0) nextBatch();
    // Acknowledging a record that cannot be parsed, through its Id, keeps it
    // from blocking every record behind it for good; one without an Id is
    // skipped, and goes with the acknowledgement of a later record.
    uint64_t unparsableId = 0;
    common::Status parsedAll = parseEvents(withoutCutRecord(bytes), parsed_, skipped_);
    reportSkipped();
    if (!parsedAll) {
      if (const UnparsableRecord* bad = common::As<UnparsableRecord>(parsedAll.error())) unparsableId = bad->Id;
      (void)report(common::Wrapf(parsedAll.error(), "{} parsed into: {}, {}", bytes, FormatEvents(parsed_),
                                 parsedAll.error()));
    }

    const uint64_t lastId = parsed_.empty() ? 0 : parsed_.back().Id;
    if (!parsed_.empty()) {
      if (!deliver()) break;
      parsed_ = {};  // handed over: the next pass fills a batch given back or a new one
    }
    const uint64_t acknowledged = unparsableId != 0 ? unparsableId : lastId;
    if (acknowledged != 0) {
      if (common::Status flushed = Flush(acknowledged, controls_); !flushed) (void)report(flushed.error());
    }
    if (static_cast<size_t>(count) < kReadBufferSize / 2 && !pause()) break;
  }
  (void)fd_.Close();
  events_.Close();
  errors_.Close();
}

void RecordReader::reportSkipped() {
  std::set<std::string, std::less<>> skipped;
  for (std::string_view record : skipped_) {
    if (!skippedBefore_.contains(record) && !skipped.contains(record)) {
      skippedRecords_.fetch_add(1, std::memory_order_relaxed);
      (void)report(common::Errorf("skipped a record without an Id: {}", common::Quote(record)));
    }
    skipped.emplace(record);
  }
  skippedBefore_ = std::move(skipped);
}

void RecordReader::detectPackage(std::string helperTool, std::chrono::milliseconds interval) {
  common::Ticker ticker(interval);
  for (;;) {
    bool stopped = false;
    common::Select()
        .Recv(done_, [&](std::optional<common::Unit>) { stopped = true; })
        .Tick(ticker, [] {})
        .Wait();
    if (stopped) return;
    if (utils::FileExists(helperTool) && !report(ErrPackageInstalled)) return;
  }
}

}  // namespace filechange
