/*
 * Tests Error: Wrap prefixes text with ": " and keeps the inner error as its cause, Is matches a
 * Sentinel by identity, As finds a typed payload anywhere through wraps, IsErrno finds an errno in
 * the chain, and errors format through fmt and Result.
 */
#include "common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace common {
namespace {

// Matched by identity, so an Error made with the same text does not match it.
inline constexpr Sentinel ErrTestOverflow{"queue overflow"};

struct LimitError {
  int limit;
  std::string Message() const { return fmt::format("limit {} reached", limit); }
};

TEST(Error, WrapKeepsCauseAndPrefixesText) {
  Error cause = Error::FromErrno(ENOENT, "open /x");
  // Each Wrap adds one level: Cause gives the error one level in, not the innermost.
  Error wrapped = Wrap(Wrap(cause, "read {}", "config"), "start");
  EXPECT_EQ(wrapped.Message(), "start: read config: open /x: no such file or directory");
  EXPECT_TRUE(IsErrno(wrapped, ENOENT));
  EXPECT_FALSE(IsErrno(wrapped, EACCES));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "read config: open /x: no such file or directory");
}

TEST(Error, SentinelIdentityNotText) {
  Error overflow = ErrTestOverflow;
  Error sameText = Error::New("queue overflow");
  EXPECT_TRUE(Is(overflow, ErrTestOverflow));
  EXPECT_TRUE(Is(Wrap(overflow, "inotify"), ErrTestOverflow));
  EXPECT_FALSE(Is(sameText, ErrTestOverflow));
  EXPECT_EQ(Wrap(overflow, "inotify").Message(), "inotify: queue overflow");
}

TEST(Error, TypedPayloadFoundThroughWraps) {
  // Any type with a Message method can be a payload; As finds it beneath Wrapf.
  Error err = Wrapf(Error::Of(LimitError{8192}), "cannot watch: {}", Error::Of(LimitError{8192}));
  EXPECT_EQ(err.Message(), "cannot watch: limit 8192 reached");
  const LimitError* limit = As<LimitError>(err);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->limit, 8192);
  EXPECT_EQ(As<LimitError>(Error::New("x")), nullptr);

  // The second argument attaches a cause: the message shows only the payload's text, yet IsErrno
  // still finds EACCES below it.
  Error withCause = Wrap(Error::Of(LimitError{1}, Error::FromErrno(EACCES, "open limit")), "start");
  EXPECT_NE(As<LimitError>(withCause), nullptr);
  EXPECT_TRUE(IsErrno(withCause, EACCES));
  EXPECT_EQ(withCause.Message(), "start: limit 1 reached");
}

TEST(Error, FormatsWithFmtAndResult) {
  Result<int> failed = Fail(PathError("open", "/tmp/a.tmp", EACCES));
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt::format("create job failed: {}", failed.error()),
            "create job failed: open /tmp/a.tmp: permission denied");
  Result<int> ok = 3;
  EXPECT_EQ(*ok, 3);
}

}  // namespace
}  // namespace common
