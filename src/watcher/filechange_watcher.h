// The command-driven file change back-end (fcapi): every few seconds it runs
// the facility's helper tool with the stamp of its last fetch, takes the
// changed paths the tool prints, keeps the watched regular files and drops
// those reported again without a new status change. The facility covers only
// the directories its configuration includes; prepareCombinedWatcher pairs it
// with an inotify watcher for everything else.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/command.h"
#include "common/error.h"
#include "common/fd.h"
#include "filechange/facility.h"
#include "filechange/userspace.h"
#include "patterns/matcher.h"
#include "watcher/combined_watcher.h"
#include "watcher/config.h"
#include "watcher/filechange_api.h"
#include "watcher/watcher.h"

namespace watcher {

// What the command-driven back-end runs.
class Command {
 public:
  virtual ~Command() = default;
  // Where the command's standard error is collected; set before Start, read after Wait.
  virtual void SetStderr(std::string* buffer) = 0;
  virtual common::Status Start() = 0;
  // The read end of the started command's standard output, handed over once.
  virtual common::Result<common::Fd> StdoutPipe() = 0;
  // The program path and the arguments, separated by blanks.
  virtual std::string String() const = 0;
  // Fails when the command could not be waited for or did not exit with status 0.
  virtual common::Status Wait() = 0;
  // Ends the started command at once, unless Wait has reaped it already.
  // Safe from another task while its output is read or Wait is under way:
  // the command's pipes close with it, which ends both.
  virtual void Kill() = 0;
};

// The Command of an operating-system process. Standard error is read by a
// task of its own while standard output is read, so neither pipe can stall it.
std::unique_ptr<Command> osCmd(std::string program, std::vector<std::string> args);

// The command of one fetch for the stamp (Unix seconds) of the fetch before.
using CommandProducer = std::function<std::unique_ptr<Command>(int64_t timestamp)>;
// helperTool "-t" <timestamp>.
CommandProducer HelperToolProducer(std::string helperTool);
// The facility's own helper tool.
std::unique_ptr<Command> defaultProducer(int64_t timestamp);

// The accepted paths of one fetch, which the next one compares with.
using FileInfoMap = std::map<std::string, FileInfo, std::less<>>;

// Trace-logs and skips a path that does not match, cannot be taken a status
// of (final links not followed), is not a regular file, or has the
// status-change time it had in the previous fetch; else records it in current.
void filterRegular(const std::string& path, const patterns::Matcher& matcher, const FileInfoMap& previous,
                   FileInfoMap& current);

class FileChangeWatcher final : public Watcher {
 public:
  // What adjustments of NewFileChangeWatcher may change.
  struct Settings {
    int64_t timestamp = 0;                         // the stamp passed to the next fetch
    int errorsUntilPanic = 12;                     // failed fetches in a row that end the process
    std::chrono::milliseconds fetchInterval{5000};
    CommandProducer cp = defaultProducer;
    std::string brokenMarker = std::string(kFileChangeAPIBrokenPath);
    filechange::Host host;                         // the collector service's control
  };
  using Adjustment = std::function<void(Settings&)>;

  ~FileChangeWatcher() override;
  FileChangeWatcher(const FileChangeWatcher&) = delete;
  FileChangeWatcher& operator=(const FileChangeWatcher&) = delete;

  // Takes the worker's token back and waits until the worker has closed both
  // channels. A fetch under way is ended by killing its command, so that a
  // helper tool that hangs cannot hold Close up; the fetch cut short is
  // neither reported nor counted as a failure, and its paths are dropped.
  // Without a worker (never started, or closed already) it closes the
  // channels itself. Always succeeds.
  common::Status Close() override;
  common::Chan<common::Error> Errors() override { return errors_; }
  common::Chan<FileEvent> Events() override { return events_; }
  // Starts the facility's collector service (its failure is returned), then
  // the worker, unless one runs already.
  common::Status Start() override;

  // One fetch: runs the command for the current stamp and sends the changed
  // paths it prints on paths, which it closes however it ends.
  common::Status fetch(const common::Chan<std::string>& paths);
  // Reads the command's output: the new stamp on the first line, then one
  // path per line after its first ":". False when the output has nothing new
  // (stamp 0 or the one passed); the stamp is taken before any path is read.
  common::Result<bool> parse(common::Fd output, const common::Chan<std::string>& paths);

 private:
  friend std::unique_ptr<FileChangeWatcher> NewFileChangeWatcher(std::shared_ptr<const patterns::Matcher> matcher,
                                                                 const std::vector<Adjustment>& adjustments);
  FileChangeWatcher(std::shared_ptr<const patterns::Matcher> matcher, Settings settings);

  void runWorker();
  // Runs one fetch as a task of its own and filters its paths as they come;
  // gives this fetch's map and the fetch's failure.
  common::Status fetchAndFilter(const FileInfoMap& previous, FileInfoMap& current);
  // Both wait until the value is taken; false when Close came first (its reply in *reply).
  bool deliver(FileEvent& event, std::optional<common::Chan<common::Unit>>& reply);
  bool report(common::Error error, std::optional<common::Chan<common::Unit>>& reply);
  void finish(const common::Chan<common::Unit>& reply);
  // Close has begun: a fetch that ended now may have been cut short.
  bool closingFetch();

  const std::shared_ptr<const patterns::Matcher> matcher_;
  common::Chan<FileEvent> events_;
  common::Chan<common::Error> errors_;
  Settings settings_;
  std::atomic<bool> running_{false};  // the worker's token
  // Close's hold on the fetch under way: it sets closing and kills the
  // command the fetch has started, if any.
  std::mutex fetchMutex_;
  bool closing_ = false;
  Command* fetching_ = nullptr;
  common::Chan<common::Chan<common::Unit>> done_;
  std::jthread worker_;
};

// Sets the defaults (the first stamp five seconds before now) and applies the
// adjustments in order.
std::unique_ptr<FileChangeWatcher> NewFileChangeWatcher(std::shared_ptr<const patterns::Matcher> matcher,
                                                        const std::vector<FileChangeWatcher::Adjustment>& adjustments = {});

// The fcapi back-end: the facility's watcher for what its configuration
// includes, and an inotify watcher on scanRoot that treats those includes as
// the suite's own ignored paths (an administrator's watch still wins). The
// given configuration is not changed. Fails, reporting it, with "reading file
// change API config failed: <error>" or "NewInotifyWatcher failed: <error>".
common::Result<std::unique_ptr<CombinedWatcher>> prepareCombinedWatcher(
    const std::string& scanRoot, std::shared_ptr<const Config> config, std::string_view facilityConfigPath = filechange::kConfigPath,
    const std::vector<FileChangeWatcher::Adjustment>& adjustments = {});

}  // namespace watcher
