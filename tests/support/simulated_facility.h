// A stand-in for the file change facility's kernel interface: a directory
// with its control files, whose "events" file holds the pending records. A
// test adds records; when "flush" is written, a task of the simulator drops
// every pending record up to the acknowledged Id (with any record before it
// whose Id cannot be read) and rewrites "events", as the facility would. The rewrite is one truncation and one write, which a
// concurrent reader sees whole while the content stays within one page; the
// drop follows the flush within moments (the reader pauses 100 ms after a
// short read).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "support/temp_dir.h"

namespace testing_support {

class SimulatedFacility {
 public:
  SimulatedFacility();
  ~SimulatedFacility();
  SimulatedFacility(const SimulatedFacility&) = delete;
  SimulatedFacility& operator=(const SimulatedFacility&) = delete;

  // The facility directory, ending in "/".
  std::string Dir() const { return dir_.Sub("quillon") + "/"; }
  // A path below the temporary directory, beside the facility directory.
  std::string Sub(const std::string& name) const { return dir_.Sub(name); }
  const TempDir& Temp() const { return dir_; }

  // Appends one record "id:type:uid:path" (path as the facility escapes it).
  void Add(uint64_t id, int type, uint64_t uid, const std::string& escapedPath);
  // Appends raw text: records, each ended by a newline (the last may not be).
  void AddRaw(const std::string& text);
  // The content of "events" now.
  std::string Pending() const;

  // Waits until "flush" has been written with id (and the records up to it
  // dropped); false when that does not happen within timeout.
  bool WaitForFlush(uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every value written to "flush", in order.
  std::vector<uint64_t> Flushes() const;
  // The content of a control file ("enable", "max_events", ...); nullopt when missing.
  std::optional<std::string> Control(const std::string& name) const;

 private:
  struct Record {
    std::optional<uint64_t> id;  // none when the record's first field is not a number
    std::string text;            // with its line end, when it had one
  };
  void rewrite();  // under mutex_
  void watchFlush();

  TempDir dir_;
  common::Fd events_;  // written in place: the reader keeps its own descriptor open
  common::Fd inotify_;
  common::Fd stopRead_;
  common::Fd stopWrite_;
  mutable std::mutex mutex_;
  std::condition_variable flushed_;
  std::vector<Record> pending_;
  std::vector<uint64_t> flushes_;
  std::thread watcher_;
};

}  // namespace testing_support
