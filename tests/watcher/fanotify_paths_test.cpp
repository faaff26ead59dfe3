// How the fanotify back-end tells paths: the mounts it names file systems
// through, its cache of directory paths, and the site links it maps back.
#include "watcher/fanotify_paths.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "patterns/matchers.h"
#include "proc/mountinfo.h"
#include "watcher/fanotify_site_links.h"

namespace watcher {
namespace {

using testing::UnorderedElementsAre;

TEST(OwnMounts, NamesEachFileSystemThroughAMountOfAllOfIt) {
  // /home's disk is mounted whole after a bind of one of its directories;
  // /srv shows only a directory of its disk; a site sits on a path with a blank.
  const char table[] =
      "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:17 /alice/public_html /srv/alice rw - xfs /dev/sdb1 rw\n"
      "31 22 8:17 / /home rw - xfs /dev/sdb1 rw\n"
      "32 22 8:33 /sites /srv rw - ext4 /dev/sdc1 rw\n"
      "33 31 8:49 / /home/bob/my\\040site rw - ext4 /dev/sdd1 rw\n"
      "34 22 0:50 / /tmp rw - tmpfs tmpfs rw\n"
      "35 22 bad / /weird rw - tmpfs tmpfs rw\n";
  common::Result<std::vector<proc::MountInfo>> parsed = proc::ParseMountInfo(table);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const OwnMounts mounts = OwnMounts::FromTable(*parsed);
  const struct {
    dev_t device;
    std::string mountPoint;
  } cases[] = {
      {makedev(8, 1), "/"},
      {makedev(8, 17), "/home"},
      {makedev(8, 33), "/srv"},
      {makedev(8, 49), "/home/bob/my site"},
      {makedev(0, 50), "/tmp"},
  };
  for (const auto& c : cases) {
    const std::string* mountPoint = mounts.MountOf(c.device);
    ASSERT_NE(mountPoint, nullptr) << c.mountPoint;
    EXPECT_EQ(*mountPoint, c.mountPoint);
  }
  EXPECT_EQ(mounts.MountOf(makedev(9, 9)), nullptr);
  for (uint64_t id : {22, 30, 31, 32, 33, 34, 35}) EXPECT_TRUE(mounts.IsOwnMount(id)) << id;
  EXPECT_FALSE(mounts.IsOwnMount(36));  // a mount of another namespace, or one made since
}

TEST(OwnMounts, FileSystemIdsLeadToDevices) {
  OwnMounts mounts;
  EXPECT_FALSE(mounts.DeviceOf(0xabcdef));
  mounts.AddFileSystemId(0xabcdef, makedev(8, 1));
  EXPECT_EQ(mounts.DeviceOf(0xabcdef), makedev(8, 1));
}

TEST(DirectoryPaths, KeepsPathsByIdentityUpToItsCapacity) {
  DirectoryPaths paths;
  paths.Add("id-1", "/home/alice/public_html");
  ASSERT_NE(paths.Find("id-1"), nullptr);
  EXPECT_EQ(*paths.Find("id-1"), "/home/alice/public_html");
  EXPECT_EQ(paths.Find("id-2"), nullptr);
  for (size_t k = 0; k < DirectoryPaths::kCapacity; ++k) paths.Add("other-" + std::to_string(k), "/x");
  // Full, it started again: the oldest paths went, the newest stays.
  EXPECT_EQ(paths.Find("id-1"), nullptr);
  EXPECT_NE(paths.Find("other-" + std::to_string(DirectoryPaths::kCapacity - 1)), nullptr);
  paths.Clear();
  EXPECT_EQ(paths.Find("other-" + std::to_string(DirectoryPaths::kCapacity - 1)), nullptr);
}

TEST(SiteLinkTable, MapsPathsBelowATargetUnderTheLinksName) {
  SiteLinks links;
  EXPECT_EQ(links.Map("/home/alice/www/x.php"), "/home/alice/www/x.php");  // none followed
  links.Replace({{"/home/alice/public_html", "/home/alice/www"},
                 {"/home/bob/public_html", "/srv/bob"},
                 {"/home/bob/public_html/shop", "/srv/bob/shop-real"}});
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/home/alice/www/x.php", "/home/alice/public_html/x.php"},
      {"/home/alice/www/a/b/c.php", "/home/alice/public_html/a/b/c.php"},
      {"/home/alice/www", "/home/alice/public_html"},
      {"/home/alice/www2/x.php", "/home/alice/www2/x.php"},  // a name that only begins like the target
      {"/home/alice/wwwx.php", "/home/alice/wwwx.php"},
      {"/srv/bob/shop-real/cart.php", "/home/bob/public_html/shop/cart.php"},  // the deepest target
      {"/srv/bob/index.php", "/home/bob/public_html/index.php"},
      {"/srv/other.php", "/srv/other.php"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(links.Map(c.path), c.want) << c.path;

  // A link made again to another target leaves the old one.
  links.Follow("/home/alice/public_html", "/home/alice/site2");
  EXPECT_EQ(links.Map("/home/alice/www/x.php"), "/home/alice/www/x.php");
  EXPECT_EQ(links.Map("/home/alice/site2/x.php"), "/home/alice/public_html/x.php");
  EXPECT_THAT(links.Targets(), UnorderedElementsAre("/home/alice/site2", "/srv/bob", "/srv/bob/shop-real"));
  links.Replace({});
  EXPECT_EQ(links.Map("/srv/bob/index.php"), "/srv/bob/index.php");
}

std::shared_ptr<const patterns::Matcher> watching(std::vector<std::string> globs) {
  return std::make_shared<const patterns::GlobTreeMatcher>(patterns::NewGlobTreeMatcher(globs));
}

TEST(IsSiteTop, OnlyTheTopOfAWatchedTree) {
  const auto matcher = watching({"/home/*/public_html/", "/var/www/"});
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"/home/alice/public_html", true},
      {"/var/www", true},
      {"/home/alice/public_html/sub", false},  // inside a site links are never followed
      {"/home/alice", false},
      {"/home/alice/private", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSiteTop(*matcher, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace watcher
