/*
 * Checks Explain, which tells for one path whether the daemon would submit it and which rule
 * decided, taking the rules in the daemon's order. The fixture builds one case per rule: outside
 * the watched list, admin-ignored, missing, a symlink, a FIFO, root-owned, below a prefilter base,
 * and script or non-script content.
 */
#include "scanner/explain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scanner/chain.h"
#include "support/temp_dir.h"

namespace scanner {
namespace {

using testing_support::TempDir;

TEST(Explain, NamesTheRuleThatDecidesInTheDaemonsOrder) {
  TempDir dir;
  const std::string site = dir.Sub("site");
  dir.Write("site/index.php", "<?php echo 1;\n");
  dir.Write("site/page.html", "<html><body>hello</body></html>\n");
  dir.Write("site/error.log", "<?php\n");
  dir.Write("site/base/page.html", "<html>\n");
  dir.Write("site/root.php", "<?php\n");
  dir.Write("other/x.php", "<?php\n");
  for (const char* name : {"site/index.php", "site/page.html", "site/error.log", "site/base/page.html"}) {
    // root.php and other/x.php keep the creating user as owner, yet "owned by root" is expected,
    // so the test assumes it runs as root.
    ASSERT_EQ(::chown(dir.Sub(name).c_str(), 1000, 1000), 0);
  }
  ASSERT_EQ(::symlink("index.php", dir.Sub("site/link.php").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("site/pipe.php").c_str(), 0644), 0);

  ScannerConfig cfg;
  cfg.watchedInternal = {site + "/"};
  cfg.ignoredInternal = "^$";
  cfg.ignoredAdmin = "\\.log$";
  common::Result<std::shared_ptr<const watcher::Config>> lists = prepareWatcherConfig(cfg);
  ASSERT_TRUE(lists) << lists.error().Message();
  // Paths below this base pass the content check unread, as base/page.html shows.
  const Prefilter prefilter({site + "/base"});

  const struct {
    std::string path;
    bool submitted;
    std::string rule;
  } cases[] = {
      {dir.Sub("other/x.php"), false, "matched by no watched path list"},
      {site + "/error.log", false, "ignored by the administrator's ignore list (ignored/av-admin.txt)"},
      {site + "/gone.php", false, "no status: no such file or directory"},
      {site + "/link.php", false,
       "a symbolic link: never submitted itself (a link in a site to its owner's own file or directory is followed "
       "when it appears)"},
      {site + "/pipe.php", false, "not a regular file"},
      {site + "/root.php", false, "owned by root"},
      {site + "/base/page.html", true, "below the base directory " + site + "/base/: submitted unread"},
      {site + "/index.php", true, "its first bytes look like a script"},
      {site + "/page.html", false, "rejected by prefilter: its first 50 bytes look like no script"},
  };
  // error.log holds "<?php" but is rejected by the ignore list first, showing that rule order
  // decides the verdict.
  for (const auto& c : cases) {
    const Explanation explained = Explain(**lists, prefilter, c.path);
    EXPECT_EQ(explained.submitted, c.submitted) << c.path;
    EXPECT_EQ(explained.rule, c.rule) << c.path;
  }
}

}  // namespace
}  // namespace scanner
