/*
 * Checks how a scanner configuration becomes a compiled watcher::Config, and how BuildWatcherChain
 * lines up back-ends that WatcherChain::Init tries in order. prepareWatcherConfig must turn the
 * watched and ignore lists into matchers. When an expression fails to compile, the error must name
 * the list it came from. Chains for requests other than inotify carry inotify as a second link, so
 * Init ends on inotify when the requested back-end cannot run. The last link's start error becomes
 * the outcome's error, and a watcher that failed to start is closed.
 */
#include "scanner/chain.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace scanner {
namespace {

// Watches everything below root; the trailing slash makes root a directory prefix. "^$" matches
// only an empty path, so both regexp ignore lists ignore no real file.
ScannerConfig WatchingAll(const std::string& root) {
  ScannerConfig cfg;
  cfg.watchedInternal = {root + "/"};
  cfg.ignoredInternal = "^$";
  cfg.ignoredAdmin = "^$";
  return cfg;
}

TEST(PrepareWatcherConfig, BuildsTheFiveMatchers) {
  ScannerConfig cfg = WatchingAll("/home");
  // Malware-ignored entries are literal paths: a directory entry hides everything below it, and
  // the test expects a file entry to hide paths beneath it as well.
  cfg.ignoredMalware = {"/home/a/upload/", "/home/a/x.php"};
  cfg.ignoredAdmin = "\\.log$";
  common::Result<std::shared_ptr<const watcher::Config>> config = prepareWatcherConfig(cfg);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_TRUE((*config)->MatchFile("/home/a/index.php"));
  EXPECT_FALSE((*config)->MatchFile("/home/a/upload/shell.php"));
  EXPECT_FALSE((*config)->MatchFile("/home/a/x.php"));
  EXPECT_FALSE((*config)->MatchFile("/home/a/x.php/inner"));  // also a directory entry
  EXPECT_FALSE((*config)->MatchFile("/home/a/error.log"));
  // The ignored directory named without its trailing slash also gives NoMatch.
  EXPECT_EQ((*config)->MatchDirectory("/home/a/upload"), patterns::MatchResult::NoMatch);
}

TEST(PrepareWatcherConfig, BadExpressionsNameTheirList) {
  ScannerConfig admin = WatchingAll("/home");
  // An unbalanced "[" cannot compile; each failing list is tried on its own so the prefix shows
  // which list was blamed.
  admin.ignoredAdmin = "[";
  common::Result<std::shared_ptr<const watcher::Config>> failed = prepareWatcherConfig(admin);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to compile admin ignored regexps: ")) << failed.error().Message();

  ScannerConfig internal = WatchingAll("/home");
  internal.ignoredInternal = "[";
  failed = prepareWatcherConfig(internal);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to compile ignored internal regexps: "));
}

TEST(WatcherChain, UnavailableBackEndFallsBackToInotify) {
  testing_support::TempDir dir;
  const std::string root = dir.Path();
  common::Result<std::shared_ptr<const watcher::Config>> config = prepareWatcherConfig(WatchingAll(root));
  ASSERT_TRUE(config);
  // Inotify yields one link and each other request gets inotify appended, giving two. The test
  // expects all three to settle on inotify where it runs.
  for (watcher::API requested : {watcher::API::Inotify, watcher::API::FCAPI, watcher::API::FCAPIDirect}) {
    common::Result<WatcherChain> chain = BuildWatcherChain(requested, *config, &root);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->ws.size(), requested == watcher::API::Inotify ? 1u : 2u);
    ChainOutcome outcome = chain->Init();
    ASSERT_NE(outcome.watcher, nullptr) << (outcome.error ? outcome.error->Message() : "");
    EXPECT_EQ(outcome.api, watcher::API::Inotify);
    EXPECT_TRUE(outcome.watcher->Close());
  }
}

// fanotify needs root (CAP_SYS_ADMIN); without it the chain falls back to inotify.
TEST(WatcherChain, FanotifyIsGivenWhereItCanRun) {
  testing_support::TempDir dir;
  const std::string root = dir.Path();
  common::Result<std::shared_ptr<const watcher::Config>> config = prepareWatcherConfig(WatchingAll(root));
  ASSERT_TRUE(config);
  // The fanotify chain is fanotify first, inotify second, so Init falls through when fanotify
  // cannot start.
  common::Result<WatcherChain> chain = BuildWatcherChain(watcher::API::Fanotify, *config, &root);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->ws.size(), 2u);
  EXPECT_EQ(chain->ws[0].api, watcher::API::Fanotify);
  EXPECT_EQ(chain->ws[1].api, watcher::API::Inotify);
  ChainOutcome outcome = chain->Init();
  ASSERT_NE(outcome.watcher, nullptr) << (outcome.error ? outcome.error->Message() : "");
  // Without root the fanotify link fails and the outcome comes from the second link.
  EXPECT_EQ(outcome.api, ::geteuid() == 0 ? watcher::API::Fanotify : watcher::API::Inotify);
  EXPECT_TRUE(outcome.watcher->Close());
}

TEST(WatcherChain, FanotifyLinkNeedsLiteralPrefixes) {
  common::Result<std::shared_ptr<const watcher::Config>> prepared = prepareWatcherConfig(WatchingAll("/home"));
  ASSERT_TRUE(prepared);
  // The prepared config is shared and const, so a mutable Clone is taken before a matcher is
  // cleared.
  auto config = std::make_shared<watcher::Config>((*prepared)->Clone());
  config->WatchedAdmin = nullptr;  // an absent matcher cannot tell its prefixes
  common::Result<WatcherChain> chain = BuildWatcherChain(watcher::API::Fanotify, config, nullptr);
  ASSERT_TRUE(chain);
  // Calling the first link's Init directly skips the chain's fallback, so fanotify's own creation
  // error stays visible.
  common::Result<std::unique_ptr<watcher::Watcher>> created = chain->ws[0].Init();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(),
            "failed to create fanotify watcher: failed to get literal prefixes: failed to assert to pattern storage, "
            "got <nil>");
}

TEST(WatcherChain, UnknownApiBuildsNoChain) {
  const std::string root = "/nonexistent/velmo-root";
  common::Result<std::shared_ptr<const watcher::Config>> config = prepareWatcherConfig(WatchingAll(root));
  ASSERT_TRUE(config);
  // An API value none of the builder's cases recognise yields an error and no chain.
  common::Result<WatcherChain> unknown = BuildWatcherChain(static_cast<watcher::API>(7), *config, &root);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown api value: unknown");
}

TEST(WatcherChain, LastLinksErrorIsFinal) {
  WatcherChain chain;
  int closes = 0;
  struct Failing : watcher::Watcher {
    explicit Failing(int* closes) : closes(closes) {}
    common::Status Close() override { return ++*closes, common::Status{}; }
    common::Chan<common::Error> Errors() override { return common::Chan<common::Error>(); }
    common::Chan<watcher::FileEvent> Events() override { return common::Chan<watcher::FileEvent>(); }
    common::Status Start() override { return common::Fail(common::Error::New("boom")); }
    int* closes;
  };
  // The first link cannot even be created; the second is created but fails Start. Init reports the
  // second link's api and start error, with no watcher.
  chain.Add(watcher::API::Fanotify, []() -> common::Result<std::unique_ptr<watcher::Watcher>> {
    return common::Fail(common::Error::New("no fanotify"));
  });
  chain.Add(watcher::API::Inotify, [&]() -> common::Result<std::unique_ptr<watcher::Watcher>> {
    return std::unique_ptr<watcher::Watcher>(new Failing(&closes));
  });
  ChainOutcome outcome = chain.Init();
  EXPECT_EQ(outcome.watcher, nullptr);
  EXPECT_EQ(outcome.api, watcher::API::Inotify);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->Message(), "failed to start inotify watcher: boom");
  EXPECT_EQ(closes, 1);  // the failed watcher was released
}

}  // namespace
}  // namespace scanner
