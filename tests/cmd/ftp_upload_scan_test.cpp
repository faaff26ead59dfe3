// ftp-upload-scan run as the FTP server runs it, with the real job directory
// and socket inside a private mount namespace.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "quarvel/job.h"
#include "support/datagram_listener.h"
#include "support/namespace_sandbox.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::DatagramListener;
using testing_support::Program;
using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::TempDir;

const std::string kProgram = FTP_UPLOAD_SCAN_PATH;
const std::string kJobDir(quarvel::notifyDir);
const std::string kSocket(quarvel::residentSocket);

// Compared byte for byte with the program's stderr.
const std::string kUsage =
    "Submit <file> for scanning by quarvel.\n\nUsage: ftp-upload-scan <file>\n\nIt is called by pure-uploadscript "
    "when <file> is uploaded via ftp.\n\nIt submits the file as a notify job to quarvel and waits for response\n"
    "(total timeout should be around quarvel_job.UPLOAD_TIMEOUT seconds).\n";

// The UUID version 4 form: a 4 in the version position and 8, 9, a or b in the variant position,
// followed by .notify_job.
const std::regex kJobName("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.notify_job");
// The Go log package's default prefix.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

class FtpUploadScan : public testing_support::SandboxTest {
 protected:
  // When the program cannot be run, the failure is recorded and an empty result is returned, so
  // the later checks fail rather than crash.
  static ProgramResult Run(std::vector<std::string> args) {
    common::Result<ProgramResult> result = RunProgram(kProgram, std::move(args));
    EXPECT_TRUE(result) << result.error().Message();
    return result.value_or(ProgramResult{});
  }

  static std::vector<std::string> Jobs() { return TempDir::List(kJobDir); }

  // A job file must end with a newline, which is stripped before UnmarshalJSON reads the rest.
  static quarvel::Job ReadJob(const std::string& name) {
    std::string content = TempDir::Read(kJobDir + name);
    EXPECT_TRUE(content.ends_with('\n'));
    if (!content.empty()) content.pop_back();
    quarvel::Job job;
    common::Status read = job.UnmarshalJSON(content);
    EXPECT_TRUE(read) << read.error().Message();
    return job;
  }

  // Binds a datagram socket at the scanner's path, to receive the notifications the program sends.
  static DatagramListener BindScanner() {
    common::Result<DatagramListener> scanner = DatagramListener::Bind(kSocket);
    EXPECT_TRUE(scanner) << scanner.error().Message();
    return std::move(*scanner);
  }
};

// No arguments and two arguments both give usage and status 2, with no job written and no datagram
// sent.
TEST_F(FtpUploadScan, WrongArgumentCountPrintsUsageAndExits2) {
  DatagramListener scanner = BindScanner();
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"/var/www/a.php", "/var/www/b.php"}}) {
    ProgramResult result = Run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, kUsage);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(scanner.Receive(0ms), std::nullopt);
}

TEST_F(FtpUploadScan, WritesOneJobByteForByteAndNotifies) {
  DatagramListener scanner = BindScanner();
  ::umask(0);  // the job's mode comes from the program alone
  ProgramResult result = Run({"/var/www/a.php"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");

  const std::vector<std::string> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(std::regex_match(jobs[0], kJobName)) << jobs[0];
  // The path is stored in an encoded form, not as plain text. The 35 bytes checked below are this
  // line with its trailing newline.
  EXPECT_EQ(TempDir::Read(kJobDir + jobs[0]), "{\"files\":[\"L3Zhci93d3cvYS5waHA=\"]}\n");
  struct stat status {};
  ASSERT_EQ(::stat((kJobDir + jobs[0]).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 35);
  // The program has ended, so its datagram is queued already, if it sent one.
  EXPECT_EQ(scanner.Receive(0ms), "1");
  EXPECT_EQ(scanner.Receive(0ms), std::nullopt);
}

TEST_F(FtpUploadScan, PathIsCarriedExactlyAsGiven) {
  DatagramListener scanner = BindScanner();
  // The file need not exist or be absolute, and spaces, a newline, quotes and bytes that are not
  // UTF-8 must survive unchanged.
  for (const std::string& path : {std::string("relative/upload.php"), std::string("/no/such/file.php"),
                                  std::string("/home/a b/new\nline \"quoted\" \xff\xfe.php")}) {
    ProgramResult result = Run({path});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> jobs = Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(ReadJob(jobs[0]).Files, std::vector<std::string>{path}) << common::Quote(path);
    // Removing each job keeps exactly one file in the directory for the next round.
    std::filesystem::remove(kJobDir + jobs[0]);
  }
}

TEST_F(FtpUploadScan, ConcurrentUploadsGiveDistinctJobs) {
  constexpr int kUploads = 50;
  DatagramListener scanner = BindScanner();
  // The scanner's queue is short (net.unix.max_dgram_qlen): read it as a resident scanner would.
  int datagrams = 0;
  // Counts the datagrams with a 100 ms receive timeout, ending after 50 or when asked to stop.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested() && datagrams < kUploads) {
      if (scanner.Receive(100ms)) ++datagrams;
    }
  });

  std::vector<Program> uploads;
  std::set<std::string> paths;
  for (int k = 0; k < kUploads; ++k) {
    const std::string path = fmt::format("/home/user{}/public_html/upload {}.php", k % 5, k);
    paths.insert(path);
    common::Result<Program> upload = Program::Start(kProgram, {path});
    ASSERT_TRUE(upload) << upload.error().Message();
    uploads.push_back(std::move(*upload));
  }
  for (Program& upload : uploads) {
    common::Result<int> status = upload.WaitForExit(10s);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(upload.Stderr(), "");
  }
  // Every upload has exited by now, so all its datagrams were already sent.
  reader.request_stop();
  reader.join();
  EXPECT_EQ(datagrams, kUploads);

  const std::vector<std::string> jobs = Jobs();
  ASSERT_EQ(jobs.size(), static_cast<size_t>(kUploads));  // names are distinct, or jobs would be missing
  std::set<std::string> submitted;
  for (const std::string& name : jobs) {
    EXPECT_TRUE(std::regex_match(name, kJobName)) << name;
    const quarvel::Job job = ReadJob(name);
    ASSERT_EQ(job.Files.size(), 1u);
    submitted.insert(job.Files[0]);
  }
  // Each submitted path appears in exactly one job.
  EXPECT_EQ(submitted, paths);
}

TEST_F(FtpUploadScan, NoResidentScannerStillWritesTheJobAndExits0) {
  const struct {
    bool socketFileLeft;  // a scanner that has gone away leaves its socket file
    std::string reason;
  } cases[] = {{false, "no such file or directory"}, {true, "connection refused"}};
  for (const auto& c : cases) {
    // Binding and then closing leaves the socket file behind with nobody listening.
    if (c.socketFileLeft) BindScanner().Close();
    ProgramResult result = Run({"/var/www/a.php"});
    EXPECT_EQ(result.status, 0);
    // The failure is logged with a Go-style timestamp, yet the job stays written and the status is
    // 0.
    EXPECT_TRUE(std::regex_match(result.err, std::regex(kStamp + "notify quarvel failed: can't dial: dial unixgram " +
                                                        kSocket + ": connect: " + c.reason + "\n")))
        << result.err;
    EXPECT_EQ(Jobs().size(), 1u);
    // Empties the directory so the next case again expects exactly one job.
    for (const std::string& name : Jobs()) std::filesystem::remove(kJobDir + name);
  }
}

TEST_F(FtpUploadScan, StderrNobodyReadsDoesNotChangeTheExitStatus) {
  common::Result<common::Child> upload = common::Spawn({kProgram, {"/var/www/a.php"}, false, true});
  ASSERT_TRUE(upload) << upload.error().Message();
  // No scanner is bound here, so the program writes a failure line to a stderr pipe whose read end
  // is closed. Wait must still report success.
  upload->stderrPipe.Reset();  // its "notify quarvel failed" line meets a closed pipe
  common::Status waited = upload->Wait();
  EXPECT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(Jobs().size(), 1u);
}

TEST_F(FtpUploadScan, MissingJobDirectoryIsLoggedAndNothingIsSent) {
  DatagramListener scanner = BindScanner();
  // Without the directory, the temporary job file cannot be created.
  std::filesystem::remove(kJobDir);
  ProgramResult result = Run({"/var/www/a.php"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::regex_match(result.err, std::regex(kStamp + "create job failed: open " + kJobDir +
                                                      "[0-9a-f-]{36}\\.notify_job\\.tmp: no such file or directory\n")))
      << result.err;
  EXPECT_EQ(scanner.Receive(0ms), std::nullopt);  // the program has ended: a datagram would be queued
  // Nothing at all is left in the directory's parent.
  EXPECT_EQ(TempDir::List(common::DirName(kJobDir)), std::vector<std::string>{});
}

TEST_F(FtpUploadScan, SyslogLinesCarryTheProgramPathAsTagAndTheLogTime) {
  // Binds the sandbox's syslog socket, so the program's log lines arrive there as datagrams.
  common::Result<DatagramListener> syslog = DatagramListener::Bind(testing_support::kSandboxSyslogSocket);
  ASSERT_TRUE(syslog) << syslog.error().Message();
  common::Result<Program> upload = Program::Start(kProgram, {"/var/www/a.php"});
  ASSERT_TRUE(upload);
  const pid_t pid = upload->Pid();
  common::Result<int> status = upload->WaitForExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(upload->Stderr(), "");

  std::optional<std::string> line = syslog->Receive(0ms);
  ASSERT_TRUE(line);
  // "<PRI>Mmm dd hh:mm:ss TAG[PID]: " with facility 0 (kernel) and severity 5 (notice).
  const std::regex form(R"(<5>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} (.+)\[(\d+)\]: )" + kStamp +
                        R"(notify quarvel failed: can't dial: .*)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*line, match, form)) << *line;
  // The tag is the program path as given to Start, and the bracketed number is its process id.
  EXPECT_EQ(match[1], kProgram);  // the whole path as invoked
  EXPECT_EQ(match[2], std::to_string(pid));
  EXPECT_EQ(syslog->Receive(0ms), std::nullopt);
}

}  // namespace
