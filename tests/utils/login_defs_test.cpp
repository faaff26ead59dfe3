/*
 * Checks how LoginDefs reads a login.defs file into a key/value table and derives UID_MIN from it,
 * falling back to DefaultUidMin with an error. The error messages follow Go forms: a strconv-style
 * parse message, and a map[...] dump of the parsed table with sorted keys. Init comes before
 * UidMin. A failed Init leaves the table from the last successful one in place.
 */
#include "utils/login_defs.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/lines.h"
#include "utils/numbers.h"

namespace utils {
namespace {

// The uid 1000 on each error case is the fallback value; the range-error test below compares that
// fallback with DefaultUidMin. A trailing comment is not stripped, so it reaches the number
// parser.
TEST(LoginDefs, UidMinFromLines) {
  const struct {
    std::string file;
    uint64_t uid;
    std::string error;  // empty: none
  } cases[] = {
      {"UID_MIN 500\n", 500, ""},
      {"UID_MIN\t\t1000\n", 1000, ""},
      {"  UID_MIN   600  \r\n", 600, ""},
      {"UID_MIN 500\nUID_MIN 700\n", 700, ""},  // a later line wins
      {"UID_MIN 1000 # comment\n", 1000, R"(parsing "1000 # comment": invalid syntax)"},
      // A one-character value does not match the line pattern.
      {"UID_MIN 5\nUMASK 022\n", 1000, "UID_MIN is missing in parsed /etc/login.defs: map[UMASK:022]"},
      {"#UID_MIN 2000\nUID_MAX 60000\n", 1000, "UID_MIN is missing in parsed /etc/login.defs: map[UID_MAX:60000]"},
      {"\n# only comments\n", 1000, "UID_MIN is missing in parsed /etc/login.defs: map[]"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    dir.Write("login.defs", c.file);
    LoginDefs defs;
    // Init succeeds even when UID_MIN is absent; a missing key shows up only in UidMin.
    ASSERT_TRUE(defs.Init(dir.Sub("login.defs"))) << c.file;
    UidMinResult result = defs.UidMin();
    EXPECT_EQ(result.uid, c.uid) << c.file;
    // No error is compared as an empty message.
    EXPECT_EQ(result.error ? result.error->Message() : "", c.error) << c.file;
  }
}

// Keys print in sorted byte order, and a value keeps its inner blanks ("bb cc"), so the value is
// the rest of the line after the key.
TEST(LoginDefs, TablePrintsKeysSortedInGoMapForm) {
  testing_support::TempDir dir;
  dir.Write("login.defs", "PASS_MAX_DAYS 99999\nENCRYPT_METHOD SHA512\nMAIL_DIR /var/mail\nA bb cc\n");
  LoginDefs defs;
  ASSERT_TRUE(defs.Init(dir.Sub("login.defs")));
  UidMinResult result = defs.UidMin();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Message(),
            "UID_MIN is missing in parsed /etc/login.defs: "
            "map[A:bb cc ENCRYPT_METHOD:SHA512 MAIL_DIR:/var/mail PASS_MAX_DAYS:99999]");
}

// A value past the uint64 range keeps the ErrRange kind through UidMin, so callers can tell
// overflow from bad syntax with Is.
TEST(LoginDefs, ParseErrorKeepsItsKind) {
  testing_support::TempDir dir;
  dir.Write("login.defs", "UID_MIN 99999999999999999999\n");
  LoginDefs defs;
  ASSERT_TRUE(defs.Init(dir.Sub("login.defs")));
  UidMinResult result = defs.UidMin();
  EXPECT_EQ(result.uid, DefaultUidMin);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(Is(*result.error, ErrRange));
}

TEST(LoginDefs, MissingFileKeepsThePreviousTable) {
  testing_support::TempDir dir;
  LoginDefs defs;
  common::Status missing = defs.Init(dir.Sub("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.Sub("absent") + ": no such file or directory");
  // With no successful Init yet, the table is empty.
  UidMinResult never = defs.UidMin();
  EXPECT_EQ(never.uid, DefaultUidMin);
  ASSERT_TRUE(never.error);
  EXPECT_EQ(never.error->Message(), "UID_MIN is missing in parsed /etc/login.defs: map[]");

  dir.Write("login.defs", "UID_MIN 500\n");
  ASSERT_TRUE(defs.Init(dir.Sub("login.defs")));
  // A failed Init after a good one keeps the table it already had, so 500 stays.
  ASSERT_FALSE(defs.Init(dir.Sub("absent")));
  EXPECT_EQ(defs.UidMin().uid, 500u);
}

// Reading stops at the overlong line with ErrLineTooLong; the line before it stays in the table
// and the later UID_MIN 700 is never read.
TEST(LoginDefs, ReadErrorKeepsTheLinesBeforeIt) {
  testing_support::TempDir dir;
  dir.Write("login.defs", "UID_MIN 500\n" + std::string(MaxLineLength + 1, 'x') + "\nUID_MIN 700\n");
  LoginDefs defs;
  common::Status read = defs.Init(dir.Sub("login.defs"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrLineTooLong));
  EXPECT_EQ(defs.UidMin().uid, 500u);
}

}  // namespace
}  // namespace utils
