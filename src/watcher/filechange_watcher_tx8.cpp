/*
 * Runs the direct back-end. Start writes the lowest user id and the record limit to the facility's
 * controls, switches recording on and starts a worker task. The worker takes batches of records
 * from the reader, lstats each path and sends an event for a created, renamed or closed regular
 * file that the matcher accepts. It returns each batch to the reader, and once the reader's
 * channel ends or the destructor closes abandoned_, it switches recording off and closes Events.
 * Close closes the reader; without a worker it closes Events itself.
 */
#include "watcher/filechange_watcher_tx8.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "filechange/kernel_api.h"
#include "logging/capture.h"
#include "logging/logging.h"
#include "utils/login_defs.h"

namespace watcher {
namespace {

// The record types that may yield an event; forward traces and skips records of any other type.
bool deliverable(filechange::EventType type) {
  return type == filechange::EventType::Create || type == filechange::EventType::Rename ||
         type == filechange::EventType::Close;
}

}  // namespace

// Type letters are added independently, so a character device gets both 'D' and 'c': mode 020620
// gives "Dcrw--w----".
std::string fileModeText(mode_t mode) {
  std::string text;
  if (S_ISDIR(mode)) text += 'd';
  if (S_ISLNK(mode)) text += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) text += 'D';
  if (S_ISFIFO(mode)) text += 'p';
  if (S_ISSOCK(mode)) text += 'S';
  if (mode & S_ISUID) text += 'u';
  if (mode & S_ISGID) text += 'g';
  if (S_ISCHR(mode)) text += 'c';
  if (mode & S_ISVTX) text += 't';
  if (text.empty()) text += '-';
  constexpr const char kPermissions[] = "rwxrwxrwx";
  // Bit 0 tests 0400 (owner read) and each later bit shifts right once, down to 0001 (others
  // execute), so 0644 gives "rw-r--r--".
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? kPermissions[bit] : '-';
  return text;
}

common::Result<std::unique_ptr<FileChangeDirectWatcher>> NewFileChangeDirectWatcher(
    std::shared_ptr<const patterns::Matcher> matcher, const filechange::Host& host) {
  common::Result<std::unique_ptr<filechange::RecordReader>> reader = filechange::NewRecordReader(kDirectReaderPause, host);
  if (!reader) return common::Fail(reader.error());
  return std::unique_ptr<FileChangeDirectWatcher>(new FileChangeDirectWatcher(std::move(*reader), std::move(matcher)));
}

FileChangeDirectWatcher::FileChangeDirectWatcher(std::unique_ptr<filechange::RecordReader> reader,
                                                 std::shared_ptr<const patterns::Matcher> matcher)
    : reader_(std::move(reader)), matcher_(std::move(matcher)) {}

// Close stops the reader first, then closing abandoned_ frees a worker blocked on a send to Events
// that nobody reads, so the join cannot hang.
FileChangeDirectWatcher::~FileChangeDirectWatcher() {
  (void)Close();
  abandoned_.Close();
  if (worker_.joinable()) worker_.join();
}

uint64_t FileChangeDirectWatcher::getMinUID() const {
  // A negative minUID_ (the default -1) means unset; UidMin's error is reported, but its uid is
  // still used.
  if (minUID_ >= 0) return static_cast<uint64_t>(minUID_);
  utils::UidMinResult uidMin = utils::UidMin();
  if (uidMin.error) logging::CaptureError(*uidMin.error);
  return uidMin.uid;
}

common::Status FileChangeDirectWatcher::Start() {
  const filechange::ControlFiles& controls = reader_->Controls();
  // Both control writes are best effort: a failure is captured and Start goes on to enable
  // recording.
  if (common::Status written = filechange::MinEventUidSet(getMinUID(), controls); !written) {
    logging::CaptureError(written.error());
  }
  if (common::Status written = filechange::MaxEventsSet(kFacilityMaxEvents, controls); !written) {
    logging::CaptureError(written.error());
  }
  // started_ stays false on this path, so a later Close closes Events itself.
  if (common::Status enabled = filechange::EnableSet(true, controls); !enabled) {
    (void)filechange::EnableSet(false, controls);
    (void)reader_->Close();
    return enabled;
  }
  started_ = true;
  worker_ = std::jthread([this] { logging::RunTask([this] { runWorker(); }); });
  return {};
}

bool FileChangeDirectWatcher::forward(const filechange::Record& record) {
  struct stat status {};
  // errno is saved right after lstat so that the trace line can still report it after the calls in
  // between.
  const bool statted = ::lstat(record.Path.c_str(), &status) == 0;
  const int statErrno = statted ? 0 : errno;
  if (deliverable(record.Type) && statted && S_ISREG(status.st_mode) && matcher_->MatchFile(record.Path)) {
    FileEvent event{
        .Path = record.Path, .FileInfo = MakeFileInfo(status), .Header = std::nullopt, .SeenBefore = std::nullopt};
    // SendUnless fails only once abandoned_ is closed; returning false makes runWorker stop
    // reading.
    if (!common::SendUnless(abandoned_, events_, event)) return false;
    logging::Tracef("fc api tx8: event {}", record);
  } else if (statted) {
    logging::Tracef("fc api tx8: ignoring {} (stat: fi.Mode={})", record, fileModeText(status.st_mode));
  } else {
    logging::Tracef("fc api tx8: ignoring {} (stat: err={})", record, common::PathError("lstat", record.Path, statErrno));
  }
  return true;
}

common::Status FileChangeDirectWatcher::Close() {
  (void)reader_->Close();
  if (!started_) events_.Close();  // no worker to do it
  return {};
}

void FileChangeDirectWatcher::runWorker() {
  const common::Chan<std::vector<filechange::Record>> batches = reader_->Events();
  bool abandoned = false;
  while (!abandoned) {
    std::optional<std::vector<filechange::Record>> batch = batches.Recv();
    if (!batch) break;
    for (const filechange::Record& record : *batch) {
      if (!forward(record)) {
        abandoned = true;
        break;
      }
    }
    // The batch goes back to the reader even when it was abandoned partway through.
    reader_->Recycle(std::move(*batch));
  }
  // Recording is switched off on either way out of the loop; a failure is only captured.
  if (common::Status disabled = filechange::EnableSet(false, reader_->Controls()); !disabled) {
    logging::CaptureError(disabled.error());
  }
  events_.Close();
}

}  // namespace watcher
