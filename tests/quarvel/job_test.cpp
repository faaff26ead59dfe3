/*
 * Tests the notify job file and the wake-up datagram. Job turns a list of paths into JSON, with
 * each path base64-encoded, and reads it back. createJob writes to a .tmp name beside the final
 * one, renames it into place and removes the temporary file when any step fails. Notify sends a
 * one-byte datagram to the scanner's socket and gives up after a time limit. A DatagramListener
 * bound under a temporary directory receives it.
 */
#include "quarvel/job.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "support/datagram_listener.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

using testing_support::DatagramListener;
using testing_support::TempDir;

// A job file name with the .notify_job suffix the cleanup looks for.
const std::string kName = "0b6cbe9e-4c47-4d2a-9d6e-0c1f2a3b4c5d.notify_job";

TEST(Job, MarshalsPathsInOrderAsBase64) {
  const struct {
    std::vector<std::string> files;
    std::string json;
  } cases[] = {
      {{}, R"({"files":[]})"},
      {{"/var/www/a.php"}, R"({"files":["L3Zhci93d3cvYS5waHA="]})"},
      {{"b", "a", ""}, R"({"files":["Yg==","YQ==",""]})"},
  };
  // Paths keep their order, each is encoded on its own, and an empty path becomes an empty string.
  for (const auto& c : cases) EXPECT_EQ(Job{c.files}.MarshalJSON(), c.json);
}

TEST(Job, AnyBytesComeBackExactly) {
  // The length argument keeps the NUL and the bytes after it; without it the string would stop at
  // the NUL. Invalid UTF-8 survives because only base64 text reaches the JSON.
  const Job written{{"/var/www/a.php", "line\nend", "quo\"te\\", "\xff\xfe not UTF-8", std::string("nul\0byte", 8), ""}};
  Job read;
  ASSERT_TRUE(read.UnmarshalJSON(written.MarshalJSON()));
  EXPECT_EQ(read.Files, written.Files);
}

TEST(Job, MissingOrNullFilesGiveNoPathsAndOtherMembersAreIgnored) {
  // Each case starts with a path left over, so it shows that a successful read replaces Files
  // rather than adding to it.
  for (const std::string_view text : {R"({})", R"({"files":null})", R"({"other":1,"files":[]})"}) {
    Job read{{"left over"}};
    ASSERT_TRUE(read.UnmarshalJSON(text)) << text;
    EXPECT_TRUE(read.Files.empty()) << text;
  }
}

TEST(Job, UnmarshalErrors) {
  // The parser's own wording varies between versions: only the start is fixed.
  const struct {
    std::string_view text;
    std::string messageStart;
  } cases[] = {
      {"", "json: parse error at line 1, column 1: "},
      {R"({"files":["L3Zhci93d3cvYS5waHA="])", "json: parse error at line 1, column 34: "},
      {"{\"files\":[\"\xff\"]}", "json: parse error at line 1, column 12: "},
      {"[]", "json: cannot unmarshal array into a notify job"},
      {R"({"files":"L3Zhci93d3cvYS5waHA="})", "json: cannot unmarshal string into notify job field files"},
      {R"({"files":[1]})", "json: cannot unmarshal number into a path of notify job field files"},
      {R"({"files":["L3Zhci93d3cvYS5waHA=","L3Zhci93!!"]})", "illegal base64 data at input byte 8"},
  };
  for (const auto& c : cases) {
    Job read{{"kept"}};
    common::Status status = read.UnmarshalJSON(c.text);
    ASSERT_FALSE(status) << c.text;
    EXPECT_TRUE(status.error().Message().starts_with(c.messageStart)) << status.error().Message();
    EXPECT_EQ(read.Files, std::vector<std::string>{"kept"}) << "a failed read changes nothing";
  }
  Job read;
  common::Status bad = read.UnmarshalJSON(R"({"files":["YQ==","YQ="]})");
  ASSERT_FALSE(bad);
  // Bad padding is reported as a CorruptInputError, which As finds inside the error.
  EXPECT_NE(common::As<common::CorruptInputError>(bad.error()), nullptr);
}

struct ModeOf {
  // A failed stat goes unchecked and reads as mode 0 from the zeroed struct; 07777 keeps the
  // permission and special bits.
  mode_t operator()(const std::string& path) const {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }
};

TEST(CreateJob, WritesTheWholeJobUnderItsFinalNameWithMode0600) {
  TempDir dir;
  const mode_t previous = ::umask(0);  // the mode comes from the open, not from the mask
  const std::vector<std::string> paths = {"/var/www/a.php"};
  // A trailing slash on the directory is accepted.
  common::Status created = createJob(paths, kName, dir.Path() + "/");
  ::umask(previous);
  ASSERT_TRUE(created) << created.error().Message();

  EXPECT_EQ(TempDir::List(dir.Path()), std::vector<std::string>{kName});
  const std::string content = TempDir::Read(dir.Sub(kName));
  EXPECT_EQ(content, "{\"files\":[\"L3Zhci93d3cvYS5waHA=\"]}\n");
  // That is 34 characters of JSON plus the newline.
  EXPECT_EQ(content.size(), 35u);
  EXPECT_EQ(ModeOf{}(dir.Sub(kName)), 0600u);
}

TEST(CreateJob, MissingDirectoryIsTheOpenErrorOfTheTemporaryPath) {
  TempDir dir;
  const std::vector<std::string> paths = {"/x"};
  // The temporary name is the final name plus .tmp in the same directory; opening it fails, so
  // nothing is created.
  common::Status created = createJob(paths, kName, dir.Sub("missing"));
  ASSERT_FALSE(created);
  EXPECT_TRUE(common::IsErrno(created.error(), ENOENT));
  EXPECT_EQ(created.error().Message(), "open " + dir.Sub("missing/" + kName) + ".tmp: no such file or directory");
  EXPECT_TRUE(TempDir::List(dir.Path()).empty());
}

TEST(CreateJob, FailedRenameDeletesTheTemporaryFile) {
  TempDir dir;
  // A regular file cannot be renamed onto a directory that holds a file, so the rename fails with
  // EISDIR.
  dir.Write(kName + "/occupied", "");  // the final name is a directory
  const std::vector<std::string> paths = {"/x"};
  common::Status created = createJob(paths, kName, dir.Path());
  ASSERT_FALSE(created);
  EXPECT_TRUE(common::IsErrno(created.error(), EISDIR));
  EXPECT_EQ(created.error().Message(),
            fmt::format("rename {0}.tmp {0}: is a directory", dir.Sub(kName)));
  // Only the blocking directory remains, since the temporary file was removed.
  EXPECT_EQ(TempDir::List(dir.Path()), std::vector<std::string>{kName});
}

TEST(CreateJob, FailedWriteDeletesTheTemporaryFile) {
  TempDir dir;
  // A file size limit below the job's size makes the write fail part-way.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const rlimit small{10, previous.rlim_max};
  struct sigaction ignore {}, saved {};
  // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of the signal ending the
  // process; both settings are restored right after the call.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<std::string> paths = {"/var/www/a.php"};
  // The 35-byte job exceeds the 10-byte limit.
  common::Status created = createJob(paths, kName, dir.Path());
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  ASSERT_FALSE(created);
  EXPECT_TRUE(common::IsErrno(created.error(), EFBIG));
  EXPECT_EQ(created.error().Message(), "write " + dir.Sub(kName) + ".tmp: file too large");
  EXPECT_TRUE(TempDir::List(dir.Path()).empty());
}

TEST(CreateJob, HundredPathsInOrder) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int k = 0; k < 100; ++k) paths.push_back(fmt::format("/home/user{}/public_html/{}.php", k % 7, k));
  ASSERT_TRUE(createJob(paths, kName, dir.Path()));
  std::string content = TempDir::Read(dir.Sub(kName));
  ASSERT_TRUE(content.ends_with("}\n"));
  // The trailing newline is dropped before the JSON is parsed.
  content.pop_back();
  Job read;
  ASSERT_TRUE(read.UnmarshalJSON(content));
  EXPECT_EQ(read.Files, paths);
}

TEST(Notify, SendsTheOneByteDatagram) {
  TempDir dir;
  common::Result<DatagramListener> scanner = DatagramListener::Bind(dir.Sub("resident.sock"));
  ASSERT_TRUE(scanner) << scanner.error().Message();
  common::Status notified = Notify(scanner->Path());
  ASSERT_TRUE(notified) << notified.error().Message();
  // A Receive with no wait shows that exactly one datagram, holding 1, arrived.
  EXPECT_EQ(scanner->Receive(std::chrono::milliseconds(0)), "1");
  EXPECT_EQ(scanner->Receive(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(Notify, NobodyBoundIsADialError) {
  TempDir dir;
  const std::string path = dir.Sub("resident.sock");
  // With no socket file, the connect fails with ENOENT, wrapped twice inside the dial message.
  common::Status missing = Notify(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "can't dial: dial unixgram " + path + ": connect: no such file or directory");

  common::Result<DatagramListener> gone = DatagramListener::Bind(path);
  ASSERT_TRUE(gone);
  gone->Close();  // the socket file stays behind
  common::Status refused = Notify(path);
  ASSERT_FALSE(refused);
  // A socket file that no one is bound to refuses the connection.
  EXPECT_TRUE(common::IsErrno(refused.error(), ECONNREFUSED));
  EXPECT_EQ(refused.error().Message(), "can't dial: dial unixgram " + path + ": connect: connection refused");
}

TEST(Notify, ScannerThatStopsReadingDoesNotHangTheSender) {
  TempDir dir;
  common::Result<DatagramListener> scanner = DatagramListener::Bind(dir.Sub("resident.sock"));
  ASSERT_TRUE(scanner);
  // Fill the scanner's queue from a socket of our own.
  common::Fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, scanner->Path().c_str());
  ASSERT_EQ(::connect(filler.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Sends until the first send fails; the errno check below confirms that the failure was a full
  // queue.
  while (::send(filler.Get(), "1", 1, MSG_DONTWAIT) == 1) {
  }
  ASSERT_EQ(errno, EAGAIN);

  // The send gives up after its time limit, one documented period.
  common::Status notified = Notify(scanner->Path());
  ASSERT_FALSE(notified);
  // The time limit running out shows up as EAGAIN inside a write error message.
  EXPECT_TRUE(common::IsErrno(notified.error(), EAGAIN));
  EXPECT_EQ(notified.error().Message(),
            "write error: write unixgram @->" + scanner->Path() + ": write: resource temporarily unavailable");
}

}  // namespace
}  // namespace quarvel
