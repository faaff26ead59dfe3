/*
 * Exercises Prefilter: files below its base directories pass unread, and any other file is judged
 * by its first 50 bytes against a set of header expressions. Those bytes are read from disk, or
 * taken from a header a back-end attached to the event. The tests cover base-prefix matching,
 * content verdicts, attached headers, special files that must not block, and agreement between
 * MatchesHeader's single pass and the 15 expressions tried one by one.
 */
#include "scanner/prefilter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace scanner {
namespace {

watcher::FileEvent EventFor(const std::string& path) { return watcher::FileEvent{path, {}, {}, {}}; }

TEST(Prefilter, BaseDirectoriesPassUnreadWithTheirFinalSlash) {
  // shouldApplyPreFiltering is true when content must still be checked. A base counts only as a
  // directory prefix ending in a slash, so "/homes/alice" and "/home" itself are checked.
  Prefilter prefilter({"/home", "/var/www/", "/srv//"});
  const struct {
    std::string path;
    bool filtered;
  } cases[] = {
      {"/home/alice/x.txt", false}, {"/homes/alice/x.txt", true}, {"/home", true},
      {"/var/www/a", false},        {"/var/wwwx/a", true},        {"/srv//a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prefilter.shouldApplyPreFiltering(c.path), c.filtered) << c.path;

  // Passing unread: a path that does not even exist passes, whatever header it carries.
  watcher::FileEvent event{"/home/alice/missing.txt", {}, watcher::FileHeader{}};
  // The base test comes before any file access, so the missing file still passes.
  EXPECT_TRUE(prefilter.Match(event));
  EXPECT_TRUE(Prefilter({"/"}).Match(event = EventFor("/anything/at/all")));
}

TEST(Prefilter, ContentOfTheFirst50Bytes) {
  testing_support::TempDir dir;
  // No bases: every path is read and judged on content.
  Prefilter prefilter({});
  const struct {
    std::string name, content;
    bool passes;
  } cases[] = {
      {"empty", "", false},
      {"php", "<?php echo 1;", true},
      {"php-no-blank", "<?phpx", false},
      {"php-upper", "<?PHP echo $_GET[c];", true},
      {"php-mixed", "<?Php echo 1;", true},
      {"short-echo", "<?=`$_GET[c]`?>", true},
      {"bin-sh", "#!/bin/sh\necho hi\n", true},
      {"bin-bash", "#!/bin/bash\necho hi\n", true},
      {"paren", "hello world (", true},
      {"word", "please eval this", true},
      {"plain", "holiday photo of the lake\n", false},
      {"late", std::string(50, 'a') + "<?php eval(", false},
      {"shebang", "#!/usr/bin/perl", true},
      {"etc", "read /etc/passwd now", true},
      {"sort", " xsort", true},  // ".sort": any character before "sort"
      {"binary", std::string("\x7f" "ELF\x02\x01\x01", 7), false},
  };
  // The "late" case shows that a script marker starting at byte 50 is never seen.
  for (const auto& c : cases) {
    dir.Write(c.name, c.content);
    watcher::FileEvent event = EventFor(dir.Sub(c.name));
    EXPECT_EQ(prefilter.Match(event), c.passes) << c.name;
  }
  watcher::FileEvent missing = EventFor(dir.Sub("missing"));
  // A file that cannot be read is rejected.
  EXPECT_FALSE(prefilter.Match(missing));
}

// A header the back-end read is the verdict's only input: the file is not opened again.
TEST(Prefilter, TakesTheHeaderTheBackEndRead) {
  testing_support::TempDir dir;
  dir.Write("script.php", "<?php system($x);");
  Prefilter prefilter({});
  const auto carrying = [&](std::string_view bytes) {
    watcher::FileEvent event = EventFor(dir.Sub("script.php"));
    event.Header.emplace();
    // copy is clipped to the header buffer and returns the count, so Size marks how many bytes are
    // valid.
    event.Header->Size = bytes.copy(event.Header->Bytes.data(), event.Header->Bytes.size());
    return event;
  };
  EXPECT_TRUE(prefilter.Match(carrying("#!/usr/bin/perl")));
  EXPECT_FALSE(prefilter.Match(carrying("holiday photo of the lake")));
  EXPECT_FALSE(prefilter.Match(carrying("")));  // nothing could be read
}

// A FIFO with no writer could block a reader. Each special file, reached directly or through a
// link, must be rejected without waiting.
TEST(Prefilter, SpecialFilesInAFilesPlaceNeverStallTheTask) {
  testing_support::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(dir.Sub("fifo").c_str(), dir.Sub("link-to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Sub("link-to-zero").c_str()), 0);
  Prefilter prefilter({});
  for (const char* name : {"fifo", "link-to-fifo", "link-to-zero"}) {
    watcher::FileEvent event = EventFor(dir.Sub(name));
    EXPECT_FALSE(prefilter.Match(event)) << name;  // returns at once, rejected
  }
}

// The one-pass verdict equals that of the expressions tried one by one, over
// a corpus that exercises each of them and headers that none matches.
TEST(Prefilter, OnePassVerdictEqualsSeparateExpressions) {
  const std::vector<std::string>& texts = HeaderRegexTexts();
  ASSERT_EQ(texts.size(), 15u);
  // corpus[i] is meant to match texts[i], so both lists must keep the same order.
  const std::string corpus[] = {
      "<?PhP ", "!/bin/", "base64_decode", "(", "xterm -display", "() {a;};", "file://a", "gopher://a",
      "sftp://a", "ftp://a", "/etc/x", "nginx.conf", "cronjob.sh", "socket(a, PF_INET, SOCK_STREAM", ".fromCharCode",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    RE2 regexp(texts[i], RE2::Quiet);
    ASSERT_TRUE(regexp.ok()) << texts[i];
    EXPECT_TRUE(RE2::PartialMatch(corpus[i], regexp)) << texts[i];
  }
  std::vector<std::string> headers(std::begin(corpus), std::end(corpus));
  // Near misses for individual expressions, an empty header and non-UTF-8 bytes, which the
  // combined match must also reject.
  for (const char* miss : {"", "plain words", "<?php", "<?", "!/sbin/", "xterm-display", "file://", "/etc/", "cron.sh", "fromCharCode",
                           "nginx conf", "socket(a,PF_UNIX,SOCK_STREAM", "\xff\xfe", "array_ values"}) {
    headers.emplace_back(miss);
  }
  for (const std::string& header : headers) {
    bool separate = false;
    // The reference verdict ORs the expressions compiled separately; MatchesHeader must agree on
    // every header.
    for (const std::string& text : texts) separate = separate || RE2::PartialMatch(header, RE2(text, RE2::Quiet));
    EXPECT_EQ(MatchesHeader(header), separate) << header;
  }
}

}  // namespace
}  // namespace scanner
