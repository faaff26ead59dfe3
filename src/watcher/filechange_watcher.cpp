/*
 * Runs a helper command at each tick with a stamp, parses what it prints, and turns the files it
 * names into FileEvents. A fetch runs on its own thread and streams paths through a channel to the
 * filtering thread. Paths are kept only if they match, are regular files, and differ in ctime from
 * the previous fetch. Close interrupts a running fetch and sends a reply channel on done_, which
 * the worker closes once events_ and errors_ are closed. After errorsUntilPanic failed fetches in
 * a row, the worker leaves the broken marker and stops the process through a fatal log.
 * prepareCombinedWatcher pairs this watcher with an inotify watcher.
 */
#include "watcher/filechange_watcher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "filechange/config.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "patterns/matchers.h"
#include "utils/lines.h"
#include "utils/numbers.h"
#include "watcher/inotify_watcher.h"

namespace watcher {
namespace {

// The stamp of the first fetch lies this far before the watcher's construction.
constexpr int64_t kFirstStampLead = 5;
// Paths a fetch may have sent before the filter takes them.
constexpr size_t kPathsBuffered = 10;

// A child process whose stderr a thread started in Start collects into the buffer given by
// SetStderr, and whose stdout StdoutPipe hands to the caller.
class OsCommand final : public Command {
 public:
  OsCommand(std::string program, std::vector<std::string> args) : program_(std::move(program)), args_(std::move(args)) {}

  // Must come before Start, since the reader thread captures the buffer pointer when it starts.
  void SetStderr(std::string* buffer) override { stderr_ = buffer; }

  common::Status Start() override {
    common::Result<common::Child> child = common::Spawn(
        common::Command{.program = program_, .args = args_, .collectStdout = true, .collectStderr = true});
    if (!child) return common::Fail(child.error());
    child_ = std::move(*child);
    // The buffer is appended to without a lock, so it is complete and stable only after Wait has
    // joined this thread.
    stderrReader_ = std::jthread([pipe = std::move(child_.stderrPipe), buffer = stderr_] {
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(pipe.Get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error other than EINTR ends the reader.
        if (n <= 0) return;
        if (buffer != nullptr) buffer->append(chunk, static_cast<size_t>(n));
      }
    });
    return {};
  }

  common::Result<common::Fd> StdoutPipe() override {
    if (!child_.stdoutPipe) return common::Fail(common::Errorf("{}: standard output not available", String()));
    return std::move(child_.stdoutPipe);
  }

  // Gives the program's resolved path when LookPath finds it, otherwise the name as given,
  // followed by the arguments separated by spaces; used in logs and errors.
  std::string String() const override {
    std::string text = common::LookPath(program_).value_or(program_);
    for (const std::string& arg : args_) {
      text += ' ';
      text += arg;
    }
    return text;
  }

  common::Status Wait() override {
    // Joining first means the stderr buffer holds all the child wrote before the caller reads it.
    if (stderrReader_.joinable()) stderrReader_.join();
    // The exit is awaited without reaping, so that a Kill until the reap
    // below still signals this process and never one that took its pid.
    siginfo_t info{};
    // Retried only on EINTR; the Pid() guard skips the wait when there is no child.
    while (child_.Pid() > 0 && ::waitid(P_PID, child_.Pid(), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(reapMutex_);
    return child_.Wait();
  }

  // Holds reapMutex_, so it cannot interleave with the reap in Wait.
  void Kill() override {
    std::lock_guard lock(reapMutex_);
    child_.Signal(SIGKILL);
  }

 private:
  const std::string program_;
  const std::vector<std::string> args_;
  std::string* stderr_ = nullptr;
  std::mutex reapMutex_;  // keeps Kill from racing the reap
  std::jthread stderrReader_;  // owns the stderr pipe
  // Goes first: a process not waited for is killed and reaped, which ends the stderr reader.
  common::Child child_;
};

// Calls onLine with each line of fd (without "\n" or "\r\n") until it gives
// false or the output ends. A line longer than utils::MaxLineLength fails.
common::Status readLines(const common::Fd& fd, const std::function<bool(std::string_view)>& onLine) {
  // Holds an unfinished line carried from one read to the next.
  std::string pending;
  char chunk[16 * 1024];
  const auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return onLine(line);
  };
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::Error::FromErrno(errno, "read |0"));
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // Emits each complete line. For example, pending "ab\ncd" emits "ab", leaves start at 3, and
    // the erase below keeps "cd" for the next read.
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (end - start > utils::MaxLineLength) return common::Fail(utils::ErrLineTooLong);
      // A callback returning false stops reading with success, leaving the rest of the output
      // unread.
      if (!emit(std::string_view(pending).substr(start, end - start))) return {};
    }
    pending.erase(0, start);
    // Bounds an unterminated tail so that a line without '\n' cannot grow memory without limit.
    if (pending.size() > utils::MaxLineLength) return common::Fail(utils::ErrLineTooLong);
  }
  // A final line without '\n' is still emitted; its result is ignored because nothing follows it.
  if (!pending.empty()) (void)emit(pending);
  return {};
}

// The first line of the helper's output: two fields split by ",", the second
// the next stamp.
common::Result<int64_t> readTimestamp(std::string_view line) {
  // Needs exactly one comma: "a,42" gives 42, while "a,b,42" and "42" fail. A parse failure of the
  // second field is passed on as it is.
  const size_t comma = line.find(',');
  if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
    return common::Fail(common::Errorf("got first line in unknown format: {}", common::Quote(line)));
  }
  return utils::ParseInt(line.substr(comma + 1));
}

std::string errorOrNil(const common::Status& status) { return status ? "<nil>" : status.error().Message(); }

}  // namespace

std::unique_ptr<Command> osCmd(std::string program, std::vector<std::string> args) {
  return std::make_unique<OsCommand>(std::move(program), std::move(args));
}

CommandProducer HelperToolProducer(std::string helperTool) {
  return [helperTool = std::move(helperTool)](int64_t timestamp) {
    return osCmd(helperTool, {"-t", std::to_string(timestamp)});
  };
}

std::unique_ptr<Command> defaultProducer(int64_t timestamp) {
  return osCmd(std::string(filechange::kHelperToolPath), {"-t", std::to_string(timestamp)});
}

// Adds path to current only if the matcher takes it, lstat succeeds, and it is a regular file, so
// symbolic links are dropped.
void filterRegular(const std::string& path, const patterns::Matcher& matcher, const FileInfoMap& previous,
                   FileInfoMap& current) {
  if (!matcher.MatchFile(path)) {
    logging::Tracef("filechange: event {} does not match", path);
    return;
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    logging::Tracef("filechange: event {} ignored: FileInfo: <nil>, error: {}", path,
                    common::PathError("lstat", path, errno));
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    logging::Tracef("filechange: event {} ignored: not a regular file", path);
    return;
  }
  FileInfo info = MakeFileInfo(status);
  // The duplicate check compares only against the immediately preceding fetch. A dropped duplicate
  // is not stored in current, so if a third fetch reports it again with the same ctime, it passes.
  if (const auto before = previous.find(path); before != previous.end() && before->second.CtimNano == info.CtimNano) {
    logging::Tracef("filechange: event {} ignored: duplicate", path);
    return;
  }
  // A path listed twice in one fetch keeps its latest stat.
  current.insert_or_assign(path, info);
}

std::unique_ptr<FileChangeWatcher> NewFileChangeWatcher(std::shared_ptr<const patterns::Matcher> matcher,
                                                        const std::vector<FileChangeWatcher::Adjustment>& adjustments) {
  FileChangeWatcher::Settings settings;
  // The first stamp is 5 seconds before now; a time of 1000 gives 995. The adjustments that follow
  // may override it.
  settings.timestamp = static_cast<int64_t>(::time(nullptr)) - kFirstStampLead;
  for (const FileChangeWatcher::Adjustment& adjust : adjustments) adjust(settings);
  return std::unique_ptr<FileChangeWatcher>(new FileChangeWatcher(std::move(matcher), std::move(settings)));
}

FileChangeWatcher::FileChangeWatcher(std::shared_ptr<const patterns::Matcher> matcher, Settings settings)
    : matcher_(std::move(matcher)), settings_(std::move(settings)) {}

FileChangeWatcher::~FileChangeWatcher() { (void)Close(); }

// The collector is started first, and its failure returns before any thread starts. The
// compare_exchange makes a second Start a no-op while the worker runs.
common::Status FileChangeWatcher::Start() {
  if (common::Status started = filechange::StartCollector(settings_.host); !started) return started;
  bool idle = false;
  if (running_.compare_exchange_strong(idle, true)) {
    {
      std::lock_guard lock(fetchMutex_);
      closing_ = false;
    }
    worker_ = std::jthread([this] { logging::RunTask([this] { runWorker(); }); });
  }
  return {};
}

common::Status FileChangeWatcher::Close() {
  // A running watcher kills any fetch under way, then hands the worker a reply channel and waits
  // for the worker to close it. A watcher that never ran closes both channels itself.
  if (running_.exchange(false)) {
    {
      std::lock_guard lock(fetchMutex_);
      closing_ = true;
      if (fetching_ != nullptr) fetching_->Kill();
    }
    common::Chan<common::Unit> reply;
    (void)done_.Send(reply);
    (void)reply.Recv();
    worker_.join();
  } else {
    events_.Close();
    errors_.Close();
  }
  return {};
}

// Returns true when the first line brought a new nonzero stamp, which is stored for the next
// fetch. Every later line passes the text after its first ':' to paths, so "x:/srv/a.php" sends
// "/srv/a.php".
common::Result<bool> FileChangeWatcher::parse(common::Fd output, const common::Chan<std::string>& paths) {
  bool first = true;
  bool fresh = false;
  std::optional<common::Error> failure;
  common::Status read = readLines(output, [&](std::string_view line) {
    if (first) {
      first = false;
      common::Result<int64_t> stamp = readTimestamp(line);
      if (!stamp) {
        failure = stamp.error();
        return false;
      }
      // A zero or unchanged stamp means nothing new: the rest is left unread, and the next fetch
      // asks again from the same stamp.
      if (*stamp == 0 || *stamp == settings_.timestamp) return false;
      settings_.timestamp = *stamp;
      fresh = true;
      return true;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      logging::Tracef("filechange: {} has unknown format", common::Quote(line));
      return true;
    }
    (void)paths.Send(std::string(line.substr(colon + 1)));
    return true;
  });
  (void)output.Close();
  // A bad first line takes precedence over a read error.
  if (failure) return common::Fail(*failure);
  if (!read) return common::Fail(read.error());
  return fresh;
}

common::Status FileChangeWatcher::fetch(const common::Chan<std::string>& paths) {
  // Closing paths on every return is what ends the filter loop in fetchAndFilter.
  common::CloseOnExit<std::string> closePaths(paths);
  std::unique_ptr<Command> command = settings_.cp(settings_.timestamp);
  std::string stderrText;
  command->SetStderr(&stderrText);
  logging::Tracef("running {}", command->String());
  if (common::Status started = command->Start(); !started) return started;
  {
    // Registering under the lock lets Close kill this command. If Close began between Start and
    // this point, the command is killed at once.
    std::lock_guard lock(fetchMutex_);
    if (closing_) command->Kill();
    fetching_ = command.get();
  }
  // Clears fetching_ after the wait, so Close never kills a command that has already been reaped.
  const auto wait = [&] {
    common::Status waited = command->Wait();
    std::lock_guard lock(fetchMutex_);
    fetching_ = nullptr;
    return waited;
  };
  common::Result<common::Fd> output = command->StdoutPipe();
  if (!output) {
    (void)wait();
    return common::Fail(output.error());
  }
  common::Result<bool> fresh = parse(std::move(*output), paths);
  common::Status waited = wait();
  // The parse error is wrapped together with the wait result and the captured stderr.
  if (!fresh) {
    return common::Fail(common::Wrapf(fresh.error(), "parse err {}, wait err {}, stderr {}", fresh.error(),
                                      errorOrNil(waited), stderrText));
  }
  // A failed exit fails the fetch whatever the output said, "nothing new"
  // included: a helper that keeps failing must reach the stop.
  if (waited) return {};
  return common::Fail(common::Wrapf(waited.error(), "wait err {}, stderr {}", waited.error(), stderrText));
}

common::Status FileChangeWatcher::fetchAndFilter(const FileInfoMap& previous, FileInfoMap& current) {
  common::Chan<std::string> paths(kPathsBuffered);
  common::Status fetched;
  {
    // The jthread joins at the end of this scope, after fetch has closed paths, so fetched is set
    // before it is returned.
    std::jthread task([&] { logging::RunTask([&] { fetched = fetch(paths); }); });
    while (std::optional<std::string> path = paths.Recv()) filterRegular(*path, *matcher_, previous, current);
  }
  return fetched;
}

// Returns false unless the event was taken. If Close asks meanwhile, reply receives its channel
// for finish.
bool FileChangeWatcher::deliver(FileEvent& event, std::optional<common::Chan<common::Unit>>& reply) {
  bool sent = false;
  common::Select()
      .Send(events_, event, [&](bool taken) { sent = taken; })
      .Recv(done_, [&](std::optional<common::Chan<common::Unit>> got) { reply = std::move(got); })
      .Wait();
  return sent;
}

bool FileChangeWatcher::report(common::Error error, std::optional<common::Chan<common::Unit>>& reply) {
  bool sent = false;
  common::Select()
      .Send(errors_, error, [&](bool taken) { sent = taken; })
      .Recv(done_, [&](std::optional<common::Chan<common::Unit>> got) { reply = std::move(got); })
      .Wait();
  return sent;
}

// The reply is closed last, so Close returns only after both channels are closed.
void FileChangeWatcher::finish(const common::Chan<common::Unit>& reply) {
  errors_.Close();
  events_.Close();
  reply.Close();
}

bool FileChangeWatcher::closingFetch() {
  std::lock_guard lock(fetchMutex_);
  return closing_;
}

void FileChangeWatcher::runWorker() {
  common::Ticker ticker(settings_.fetchInterval);
  FileInfoMap previous;
  // Counts consecutive failed fetches; a successful fetch resets it.
  int failures = 0;
  for (;;) {
    std::optional<common::Chan<common::Unit>> reply;
    common::Select()
        .Recv(done_, [&](std::optional<common::Chan<common::Unit>> got) { reply = std::move(got); })
        .Tick(ticker, [] {})
        .Wait();
    if (reply) return finish(*reply);

    FileInfoMap current;
    const common::Status fetched = fetchAndFilter(previous, current);
    // Close sets closing_ before sending on done_, so the worker waits here for that request
    // instead of delivering a killed fetch's results.
    if (closingFetch()) {
      // Close killed the fetch and is about to ask.
      reply = done_.Recv();
      return finish(*reply);
    }
    // Even a failed fetch replaces previous and delivers the paths it found before failing.
    previous = std::move(current);
    for (const auto& [path, info] : previous) {
      logging::Tracef("filechange: event {}", path);
      FileEvent event{.Path = path, .FileInfo = info, .Header = std::nullopt, .SeenBefore = std::nullopt};
      if (!deliver(event, reply)) return finish(*reply);
    }
    if (fetched) {
      failures = 0;
      continue;
    }
    // With errorsUntilPanic of 3, the first two failures are reported as errors and the third is
    // fatal; with 1, the first failure is fatal.
    if (failures < settings_.errorsUntilPanic - 1) {
      if (!report(common::Wrap(fetched.error(), "failed to read filechange events"), reply)) return finish(*reply);
      ++failures;
      continue;
    }
    // A marker that cannot be written is only logged; the fatal log follows either way.
    if (common::Status marked = MarkFileChangeAPIBroken(settings_.brokenMarker); !marked) {
      logging::Errorf("{}", marked.error());
    }
    logging::Fatalf("created {} file marking filechange api broken", settings_.brokenMarker);
  }
}

// Reads the facility's include directories, adds them as directory globs to the inotify watcher's
// internal ignores alongside any existing IgnoredInternal, and combines the file change watcher,
// listed first, with the inotify watcher.
common::Result<std::unique_ptr<CombinedWatcher>> prepareCombinedWatcher(
    const std::string& scanRoot, std::shared_ptr<const Config> config, std::string_view facilityConfigPath,
    const std::vector<FileChangeWatcher::Adjustment>& adjustments) {
  const filechange::ConfigResult read = filechange::ReadConfig(facilityConfigPath);
  if (read.error) return common::Fail(logging::CaptureErrorf("reading file change API config failed: {}", *read.error));

  auto includes = std::make_shared<patterns::GlobTreeMatcher>();
  for (const std::string& include : read.includes) includes->AddDirectoryGlob(include);
  std::vector<patterns::MatcherPtr> ignoredInternal;
  if (config->IgnoredInternal) ignoredInternal.push_back(config->IgnoredInternal);
  ignoredInternal.push_back(std::move(includes));
  // The inotify watcher gets a clone, so the config passed to the file change watcher keeps its
  // own IgnoredInternal.
  auto inotifyConfig = std::make_shared<Config>(config->Clone());
  inotifyConfig->IgnoredInternal = std::make_shared<const patterns::Matchers>(std::move(ignoredInternal));

  std::unique_ptr<FileChangeWatcher> facility = NewFileChangeWatcher(config, adjustments);
  common::Result<std::unique_ptr<InotifyWatcher>> inotify = NewInotifyWatcher(scanRoot, std::move(inotifyConfig), 1);
  // When this fails, the file change watcher made above is destroyed unstarted, and its destructor
  // closes its channels.
  if (!inotify) return common::Fail(logging::CaptureErrorf("NewInotifyWatcher failed: {}", inotify.error()));

  std::vector<std::unique_ptr<Watcher>> watchers;
  watchers.push_back(std::move(facility));
  watchers.push_back(std::move(*inotify));
  return NewCombinedWatcher(std::move(watchers));
}

}  // namespace watcher
