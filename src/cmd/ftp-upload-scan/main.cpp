// ftp-upload-scan: the FTP server's upload hook (pure-uploadscript) runs it
// once for every uploaded file; it writes one notify job for that path, sends
// the resident scanner its datagram and exits. It keeps no state and links no
// daemon code but the hand-off module.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/syslog.h"
#include "common/text.h"
#include "quarvel/job.h"

namespace {

constexpr std::string_view kUsage =
    "Submit <file> for scanning by quarvel.\n\n"
    "Usage: ftp-upload-scan <file>\n\n"
    "It is called by pure-uploadscript when <file> is uploaded via ftp.\n\n"
    "It submits the file as a notify job to quarvel and waits for response\n"
    "(total timeout should be around quarvel_job.UPLOAD_TIMEOUT seconds).\n";

constexpr int kExitUsage = 2;

void writeStderr(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

// Lines to the local syslog (facility kernel, severity notice), each with the
// local date and time in front, also there; to standard error when the syslog
// cannot be reached or a line cannot be delivered.
class UploadLog {
 public:
  explicit UploadLog(std::string tag) {
    common::Result<std::unique_ptr<common::SyslogWriter>> writer =
        common::SyslogWriter::Dial(std::move(tag), common::kSyslogFacilityKernel, common::kSyslogSeverityNotice);
    if (writer) syslog_ = std::move(*writer);
  }

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    std::string line = common::LocalTimestamp();
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    if (syslog_ && syslog_->Write(line)) return;
    line += '\n';
    writeStderr(line);
  }

 private:
  std::unique_ptr<common::SyslogWriter> syslog_;
};

}  // namespace

int main(int argc, char** argv) {
  // The hook's caller may have stopped reading our standard error; a log line
  // must not end the program with a signal instead of its exit status.
  ::signal(SIGPIPE, SIG_IGN);
  // The tag is the program path as invoked, not only its last element.
  UploadLog log(argc > 0 ? argv[0] : "ftp-upload-scan");
  if (argc != 2) {
    writeStderr(kUsage);
    return kExitUsage;
  }

  // The path exactly as given: not made absolute, not checked for existence.
  const std::string path = argv[1];
  if (common::Status created = quarvel::CreateNotifyJob({&path, 1}); !created) {
    log.Printf("create job failed: {}", created.error());
    return 0;
  }
  if (common::Status notified = quarvel::Notify(); !notified) {
    log.Printf("notify quarvel failed: {}", notified.error());
  }
  return 0;
}
