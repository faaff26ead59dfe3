// The development resident scanner, fed by the real ftp-upload-scan, with the
// real job directory and socket inside a private mount namespace.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarvel/job.h"
#include "support/namespace_sandbox.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Program;
using testing_support::RunProgram;
using testing_support::TempDir;

// Program paths are fixed at build time by definitions passed to the compiler.
const std::string kScanner = DEV_RESIDENT_SCANNER_PATH;
const std::string kUpload = FTP_UPLOAD_SCAN_PATH;
// File names are appended directly to the directory, as in kJobDir + writing, so notifyDir ends
// with a separator.
const std::string kJobDir(quarvel::notifyDir);
const std::string kSocket(quarvel::residentSocket);

class DevResidentScanner : public testing_support::SandboxTest {
 protected:
  // Returns only after the "listening on" line appears on stderr (up to ten seconds), so the
  // socket is bound before any upload.
  static Program StartScanner(std::vector<std::string> args) {
    common::Result<Program> scanner = Program::Start(kScanner, std::move(args));
    EXPECT_TRUE(scanner) << scanner.error().Message();
    common::Result<std::string> ready = scanner->WaitForLine(Program::Stream::Stderr, "listening on " + kSocket, 10s);
    EXPECT_TRUE(ready) << ready.error().Message() << "\n" << scanner->Stderr();
    return std::move(*scanner);
  }

  static void Upload(const std::string& path) {
    common::Result<testing_support::ProgramResult> upload = RunProgram(kUpload, {path});
    ASSERT_TRUE(upload) << upload.error().Message();
    EXPECT_EQ(upload->status, 0);
    EXPECT_EQ(upload->err, "");  // the notification reached the scanner
  }

  // An empty pattern takes whatever line comes next on stdout. On a timeout, "null" is parsed so
  // the comparison fails rather than parse throwing.
  static nlohmann::json NextJob(Program& scanner) {
    common::Result<std::string> line = scanner.WaitForLine(Program::Stream::Stdout, "", 10s);
    EXPECT_TRUE(line) << line.error().Message();
    return nlohmann::json::parse(line.value_or("null"));
  }
};

TEST_F(DevResidentScanner, TakesCompleteJobsPrintsAndRemovesThem) {
  // A job left while nobody listened, and one still being written.
  const std::vector<std::string> left = {"/var/www/left.php"};
  // Written before the scanner starts, so it must be picked up from the directory rather than
  // through a notification.
  ASSERT_TRUE(quarvel::createJob(left, "00000000-0000-4000-8000-000000000000.notify_job", kJobDir));
  const std::string writing = "11111111-1111-4111-8111-111111111111.notify_job.tmp";
  // A .tmp name with cut-off JSON, which the scanner must neither print nor remove.
  std::ofstream(kJobDir + writing) << "{\"files\":[";

  // --count 3 makes the scanner exit after three jobs: the left one and two uploads.
  Program scanner = StartScanner({"--count", "3"});
  EXPECT_EQ(NextJob(scanner), nlohmann::json::parse(R"({"job":"00000000-0000-4000-8000-000000000000.notify_job",
                                                        "files":["/var/www/left.php"]})"));
  Upload("/home/alice/public_html/my file.php");
  nlohmann::json second = NextJob(scanner);
  EXPECT_EQ(second["files"], nlohmann::json::array({"/home/alice/public_html/my file.php"}));
  // Bytes that are not UTF-8 and a line end, in Go's quoted form.
  Upload("/home/bob/new\nline\xff.php");
  EXPECT_EQ(NextJob(scanner)["files"], nlohmann::json::array({R"(/home/bob/new\nline\xff.php)"}));

  common::Result<int> status = scanner.WaitForExit(10s);  // --count 3 reached
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0);
  // All three printed jobs are removed; only the file still being written remains.
  EXPECT_EQ(TempDir::List(kJobDir), std::vector<std::string>{writing});
}

TEST_F(DevResidentScanner, StopsCleanlyOnSigtermAndSigint) {
  // A fresh scanner for each signal; each must exit with status 0 and remove its socket file.
  for (const int signal : {SIGTERM, SIGINT}) {
    Program scanner = StartScanner({});
    scanner.Signal(signal);
    common::Result<int> status = scanner.WaitForExit(10s);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(std::filesystem::exists(kSocket)) << "the socket file is removed";
  }
}

TEST_F(DevResidentScanner, RejectsUnknownOptions) {
  common::Result<testing_support::ProgramResult> result = RunProgram(kScanner, {"--bogus"});
  ASSERT_TRUE(result);
  // An unknown option gives status 2 and usage text on stderr.
  EXPECT_EQ(result->status, 2);
  EXPECT_TRUE(result->err.starts_with("Usage: dev-resident-scanner")) << result->err;
}

}  // namespace
