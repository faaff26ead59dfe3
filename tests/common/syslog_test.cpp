/*
 * Tests SyslogWriter against sockets the test binds itself. Dial tries each socket path in turn
 * and fails if none accepts a connection; each Write sends one message of the form "<PRI>stamp
 * tag[PID]: text". On a datagram socket each message is one datagram and a replaced socket is
 * reached again by the next Write; on a stream socket each message ends with one newline. Listen,
 * Receive and Body set up the socket, read one message and strip its header.
 */
#include "common/syslog.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/text_shape.h"

namespace common {
namespace {

// A syslog daemon's socket of the test's own, bound at path.
Fd Listen(const std::string& path, int type) {
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves its last byte zero from the
  // value-initialized address, so the path is always terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << ErrnoText(errno);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.Get(), 1), 0);
  }
  // Bounds a failing test; a passing one never waits this long.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

std::string Receive(const Fd& fd) {
  char buffer[4096];
  const ssize_t size = ::recv(fd.Get(), buffer, sizeof buffer, 0);
  // An error, including the receive timeout, gives an empty string, as does an orderly close, so
  // the stream loop below ends on either.
  return size < 0 ? std::string() : std::string(buffer, static_cast<size_t>(size));
}

// The message part of a datagram after "<PRI>Mmm dd hh:mm:ss tag[PID]: ", or
// "unexpected form: <message>".
std::string Body(const std::string& message, int priority) {
  // The priority is facility * 8 + severity: facility 3 with severity 6 gives "<30>".
  const std::string start = fmt::format("<{}>", priority);
  const std::string tag = fmt::format(" tag[{}]: ", ::getpid());
  const size_t stampSize = testing_support::kSyslogStampShape.size();
  const std::string_view text = message;
  if (!text.starts_with(start) ||
      !testing_support::MatchesShape(text.substr(start.size(), stampSize), testing_support::kSyslogStampShape) ||
      text.substr(start.size() + stampSize, tag.size()) != tag) {
    return "unexpected form: " + message;
  }
  // Writing "first\n" yields the body "first", so the writer drops a trailing newline.
  return message.substr(start.size() + stampSize + tag.size());
}

TEST(SyslogWriter, DialFailsWhenNobodyListens) {
  testing_support::TempDir dir;
  { Fd gone = Listen(dir.Sub("closed.sock"), SOCK_DGRAM); }  // the file stays, nobody reads it
  Result<std::unique_ptr<SyslogWriter>> writer = SyslogWriter::Dial(
      "tag", kSyslogFacilityKernel, kSyslogSeverityNotice, {dir.Sub("absent.sock"), dir.Sub("closed.sock")});
  EXPECT_FALSE(writer);
}

TEST(SyslogWriter, SendsOneDatagramPerMessageAndReconnectsAfterARestart) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("log.sock");
  Fd daemon = Listen(path, SOCK_DGRAM);
  Result<std::unique_ptr<SyslogWriter>> writer = SyslogWriter::Dial("tag", 3, 6, {path});
  ASSERT_TRUE(writer) << writer.error().Message();
  ASSERT_TRUE((*writer)->Write("first\n"));
  EXPECT_EQ(Body(Receive(daemon), 3 * 8 + 6), "first");

  // The daemon restarts: a new socket at the same path.
  daemon.Reset();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  daemon = Listen(path, SOCK_DGRAM);
  ASSERT_TRUE((*writer)->Write("second"));
  EXPECT_EQ(Body(Receive(daemon), 3 * 8 + 6), "second");
}

TEST(SyslogWriter, StreamSocketGetsLineEndsBetweenMessages) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("log.sock");
  Fd daemon = Listen(path, SOCK_STREAM);
  Result<std::unique_ptr<SyslogWriter>> writer =
      SyslogWriter::Dial("tag", kSyslogFacilityKernel, kSyslogSeverityNotice, {path});
  ASSERT_TRUE(writer) << writer.error().Message();
  // Dial already connected, so the pending connection is accepted here.
  Fd connection(::accept4(daemon.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*writer)->Write("one"));
  ASSERT_TRUE((*writer)->Write("two\n"));
  (*writer).reset();  // closes the connection: the reads below end

  std::string received;
  for (std::string part; !(part = Receive(connection)).empty();) received += part;
  // "two\n" already ended with a newline, yet each message carries exactly one.
  ASSERT_EQ(std::count(received.begin(), received.end(), '\n'), 2) << received;
  ASSERT_EQ(received.back(), '\n');
  const size_t split = received.find('\n');
  // With these facility and severity constants the priority is 5.
  EXPECT_EQ(Body(received.substr(0, split), 5), "one");
  // The second message starts after the first newline and leaves out the final one: for
  // "AAA\nBBBB\n", split is 3 and substr(4, 9 - 3 - 2) gives "BBBB".
  EXPECT_EQ(Body(received.substr(split + 1, received.size() - split - 2), 5), "two");
}

}  // namespace
}  // namespace common
