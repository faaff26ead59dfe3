/*
 * Tests the shared types of the kernel monitor. OpString joins set flags in a fixed order,
 * Event::String quotes the path before the ops, and ErrEventOverflow is matched by identity
 * through wrapping rather than by its text.
 */
#include "kernmon/kernmon.h"

#include <gtest/gtest.h>

namespace kernmon {
namespace {

TEST(OpString, JoinsSetBitsInFixedOrder) {
  struct Case {
    Op op;
    const char* text;
  };
  // The output order is CREATE, MOVE, REMOVE, WRITE, RENAME, CHMOD, ISDIR, MODIFY, whatever order
  // the bits are combined in.
  const Case cases[] = {
      {Op::None, ""},
      {Op::Create, "CREATE"},
      {Op::Create | Op::IsDir, "CREATE|ISDIR"},
      {Op::Write | Op::Remove, "REMOVE|WRITE"},
      {Op::Create | Op::Move, "CREATE|MOVE"},
      {Op::Chmod | Op::Rename | Op::Move, "MOVE|RENAME|CHMOD"},
      {Op::Create | Op::Move | Op::Write | Op::Remove | Op::Rename | Op::Chmod | Op::IsDir | Op::Modify,
       "CREATE|MOVE|REMOVE|WRITE|RENAME|CHMOD|ISDIR|MODIFY"},
  };
  for (const Case& c : cases) EXPECT_EQ(OpString(c.op), c.text);
}

TEST(Event, StringQuotesTheName) {
  // Quotes inside the name are escaped in the quoted form.
  Event event{"/var/www/a \"b\".php", Op::Move | Op::IsDir, {}};
  EXPECT_EQ(event.String(), R"("/var/www/a \"b\".php": MOVE|ISDIR)");
}

TEST(ErrEventOverflow, IsRecognisedByIdentity) {
  const common::Error err = common::Wrap(ErrEventOverflow, "fanotify");
  EXPECT_TRUE(common::Is(err, ErrEventOverflow));
  // A fresh error with the same text is not the overflow; only wrapping the sentinel itself keeps
  // the match.
  EXPECT_FALSE(common::Is(common::Error::New("queue overflow"), ErrEventOverflow));
  EXPECT_EQ(common::Error(ErrEventOverflow).Message(), "queue overflow");
}

}  // namespace
}  // namespace kernmon
