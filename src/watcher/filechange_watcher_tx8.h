// The direct file change back-end (fcapi_direct): switches the facility's
// kernel recording on and delivers the records of the facility reader that
// name a watched regular file that was created, renamed or closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/channel.h"
#include "common/error.h"
#include "filechange/userspace.h"
#include "filechange/record_reader.h"
#include "patterns/matcher.h"
#include "watcher/watcher.h"

namespace watcher {

// The records the facility may hold at once, written when recording starts.
inline constexpr uint64_t kFacilityMaxEvents = 65536;
// Room of the event channel: absorbs bursts while the consumer is busy.
inline constexpr size_t kDirectEventsBuffered = 1024;
// The reader's pause after a short read.
inline constexpr std::chrono::milliseconds kDirectReaderPause{100};

// A file mode as text: the type letters ("-" for none; d, L, D, p, S, u, g,
// c, t as they apply) followed by the nine permission characters, as in
// -rw-r--r-- or drwxr-xr-x.
std::string fileModeText(mode_t mode);

class FileChangeDirectWatcher final : public Watcher {
 public:
  // Stops the worker if it still runs; events not yet taken are dropped.
  ~FileChangeDirectWatcher() override;
  FileChangeDirectWatcher(const FileChangeDirectWatcher&) = delete;
  FileChangeDirectWatcher& operator=(const FileChangeDirectWatcher&) = delete;

  // The lowest user id of interest; unset (-1), the login definitions' UID_MIN.
  void SetMinUID(int64_t uid) { minUID_ = uid; }

  // Closes the facility reader (which closes Errors); the worker closes
  // Events right after, once it has passed on what it had. Always succeeds.
  common::Status Close() override;
  // The facility reader's error channel.
  common::Chan<common::Error> Errors() override { return reader_->Errors(); }
  common::Chan<FileEvent> Events() override { return events_; }
  // Writes the lowest user id and the record limit (failures are reported and
  // start goes on), then switches recording on. When that fails, recording is
  // switched off again, the reader closed and the failure returned; else the
  // worker starts.
  common::Status Start() override;

 private:
  friend common::Result<std::unique_ptr<FileChangeDirectWatcher>> NewFileChangeDirectWatcher(
      std::shared_ptr<const patterns::Matcher> matcher, const filechange::Host& host);
  FileChangeDirectWatcher(std::unique_ptr<filechange::RecordReader> reader, std::shared_ptr<const patterns::Matcher> matcher);

  uint64_t getMinUID() const;
  void runWorker();
  // Delivers the record's file when it qualifies, else logs why not; false
  // once nobody reads Events any more.
  bool forward(const filechange::Record& record);

  std::unique_ptr<filechange::RecordReader> reader_;
  common::Chan<FileEvent> events_{kDirectEventsBuffered};
  const std::shared_ptr<const patterns::Matcher> matcher_;
  int64_t minUID_ = -1;
  bool started_ = false;
  common::Chan<common::Unit> abandoned_;  // closed by the destructor: nobody reads Events any more
  std::jthread worker_;
};

// Creates the facility reader with a pause of 100 ms (its failure is
// returned as it is); the reader takes records from now on.
common::Result<std::unique_ptr<FileChangeDirectWatcher>> NewFileChangeDirectWatcher(
    std::shared_ptr<const patterns::Matcher> matcher, const filechange::Host& host = {});

}  // namespace watcher
