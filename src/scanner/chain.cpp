/*
 * Compiles the scanner's path lists into one shared watch configuration, and builds an ordered
 * list of back-end constructors that ends with inotify. WatcherChain::Init walks that list. For
 * each link, WatcherLink::Init marks the progress with the link's back-end, constructs the
 * watcher, hands it the progress, runs the created hook and then starts it. A failed start closes
 * the watcher and runs the failed hook before the next link is tried. Each link's closure holds
 * the configuration and the scanRoot pointer, and dereferences the pointer only when the link
 * runs.
 */
#include "scanner/chain.h"

#include "logging/capture.h"
#include "logging/logging.h"
#include "patterns/matchers.h"
#include "watcher/fanotify_watcher.h"
#include "watcher/filechange_watcher.h"
#include "watcher/filechange_watcher_tx8.h"
#include "watcher/inotify_watcher.h"

namespace scanner {
namespace {

// The regular-expression matcher of one ignore text.
common::Result<patterns::MatcherPtr> ignoreMatcher(const std::string& text) {
  common::Result<std::vector<patterns::RegexpMatcher>> compiled = patterns::ToRegexpMatchers({text});
  if (!compiled) return common::Fail(compiled.error());
  return std::make_shared<const patterns::RegexpMatcher>(std::move(compiled->front()));
}

}  // namespace

common::Result<std::shared_ptr<const watcher::Config>> prepareWatcherConfig(const ScannerConfig& cfg) {
  common::Result<patterns::MatcherPtr> ignoredAdmin = ignoreMatcher(cfg.ignoredAdmin);
  if (!ignoredAdmin) return common::Fail(common::Errorf("failed to compile admin ignored regexps: {}", ignoredAdmin.error()));
  common::Result<patterns::MatcherPtr> ignoredInternal = ignoreMatcher(cfg.ignoredInternal);
  if (!ignoredInternal) {
    return common::Fail(logging::CaptureErrorf("failed to compile ignored internal regexps: {}", ignoredInternal.error()));
  }
  auto ignoredMalware = std::make_shared<patterns::GlobTreeMatcher>();
  for (const std::string& path : cfg.ignoredMalware) {
    ignoredMalware->AddDirectory(path);
    // Each entry is added as a directory and, unless it ends in '/', as a file too: "/srv/x" gives
    // both, "/srv/x/" only the directory.
    if (!path.ends_with('/')) ignoredMalware->AddFile(path);
  }
  auto config = std::make_shared<watcher::Config>();
  config->IgnoredAdmin = std::move(*ignoredAdmin);
  config->IgnoredInternal = std::move(*ignoredInternal);
  config->IgnoredMalware = std::move(ignoredMalware);
  // The watched lists have no failure path here, unlike the ignore lists, which are compiled as
  // regular expressions and can fail.
  config->WatchedInternal = std::make_shared<const patterns::GlobTreeMatcher>(patterns::NewGlobTreeMatcher(cfg.watchedInternal));
  config->WatchedAdmin = std::make_shared<const patterns::GlobTreeMatcher>(patterns::NewGlobTreeMatcher(cfg.watchedAdmin));
  return config;
}

common::Result<std::unique_ptr<watcher::Watcher>> WatcherLink::Init(std::shared_ptr<watcher::WatchProgress> progress,
                                                                    const StartHooks& hooks) const {
  const std::string_view name = watcher::APIName(api);
  // The progress is begun before construction, so it names this back-end while the constructor or
  // Start is still running or failing.
  progress->Begin(api);
  common::Result<std::unique_ptr<watcher::Watcher>> created = initFn();
  if (!created) return common::Fail(common::Errorf("failed to create {} watcher: {}", name, created.error()));
  std::unique_ptr<watcher::Watcher> started = std::move(*created);
  started->ReportProgressTo(std::move(progress));
  // The created hook runs after the watcher reports to the progress and before Start, so whatever
  // the hook begins is already running when Start is called.
  if (hooks.created) hooks.created(*started);
  if (common::Status status = started->Start(); !status) {
    // Release what the failed watcher holds (kernel instances, tasks).
    (void)started->Close();
    if (hooks.failed) hooks.failed();
    // The start error is returned, wrapped with the back-end's name, and whatever Close returned
    // is dropped.
    return common::Fail(common::Wrap(status.error(), "failed to start {} watcher", name));
  }
  return started;
}

ChainOutcome WatcherChain::Init(std::shared_ptr<watcher::WatchProgress> progress, const StartHooks& hooks) const {
  for (size_t i = 0; i < ws.size(); ++i) {
    const WatcherLink& link = ws[i];
    if (i > 0) logging::Infof("falling back to {}", watcher::APIName(link.api));
    common::Result<std::unique_ptr<watcher::Watcher>> started = link.Init(progress, hooks);
    if (started) return ChainOutcome{std::move(*started), link.api, std::nullopt};
    // Only the last link's error is returned. With [fanotify, inotify], a fanotify failure is
    // logged at info level and inotify is tried; if inotify also fails, the outcome names inotify
    // and carries only its error.
    if (i + 1 == ws.size()) return ChainOutcome{nullptr, link.api, started.error()};
    logging::Info(started.error().Message());
  }
  // Reached only when the chain has no links.
  return ChainOutcome{nullptr, watcher::API::Inotify, common::Error::New("no back-end to start")};
}

common::Result<WatcherChain> BuildWatcherChain(watcher::API requested, std::shared_ptr<const watcher::Config> config,
                                               const std::string* scanRoot) {
  auto inotify = [config, scanRoot]() -> common::Result<std::unique_ptr<watcher::Watcher>> {
    // This link is built once and appended after the switch, so every chain this function returns
    // ends with it.
    common::Result<std::unique_ptr<watcher::InotifyWatcher>> created = watcher::NewInotifyWatcher(*scanRoot, config, 1);
    if (!created) return common::Fail(created.error());
    return std::unique_ptr<watcher::Watcher>(std::move(*created));
  };
  WatcherChain chain;
  switch (requested) {
    case watcher::API::Inotify:
      // Nothing is added here, so the inotify link appended below is the whole chain and inotify
      // is not tried twice.
      break;
    case watcher::API::Fanotify:
      chain.Add(requested, [config]() -> common::Result<std::unique_ptr<watcher::Watcher>> {
        common::Result<std::vector<std::string>> prefixes = config->LiteralPrefixes();
        // A failure to derive the literal prefixes is this link's failure, so the chain falls on
        // to inotify.
        if (!prefixes) return common::Fail(common::Errorf("failed to get literal prefixes: {}", prefixes.error()));
        common::Result<std::unique_ptr<watcher::FanotifyWatcher>> created =
            watcher::NewFanotifyWatcher(config, std::move(*prefixes));
        if (!created) return common::Fail(created.error());
        (*created)->EnableCheckNamespaces(true);
        return std::unique_ptr<watcher::Watcher>(std::move(*created));
      });
      break;
    case watcher::API::FCAPI:
      chain.Add(requested, [config, scanRoot]() -> common::Result<std::unique_ptr<watcher::Watcher>> {
        common::Result<std::unique_ptr<watcher::CombinedWatcher>> created =
            watcher::prepareCombinedWatcher(*scanRoot, config);
        if (!created) return common::Fail(created.error());
        return std::unique_ptr<watcher::Watcher>(std::move(*created));
      });
      break;
    case watcher::API::FCAPIDirect:
      chain.Add(requested, [config]() -> common::Result<std::unique_ptr<watcher::Watcher>> {
        common::Result<std::unique_ptr<watcher::FileChangeDirectWatcher>> created =
            watcher::NewFileChangeDirectWatcher(config);
        if (!created) return common::Fail(created.error());
        return std::unique_ptr<watcher::Watcher>(std::move(*created));
      });
      break;
    default:
      // An unrecognised value fails the whole build, and no chain is returned.
      return common::Fail(logging::CaptureErrorf("unknown api value: {}", watcher::APIName(requested)));
  }
  chain.Add(watcher::API::Inotify, inotify);
  return chain;
}

}  // namespace scanner
