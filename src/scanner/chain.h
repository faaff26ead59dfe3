// The watch configuration of one scanner start and the fallback chain that
// gives it a started back-end: the requested one first, inotify last.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "scanner/scanner_config.h"
#include "watcher/config.h"
#include "watcher/watcher.h"

namespace scanner {

// Builds the five matchers of the watch configuration from the path lists.
common::Result<std::shared_ptr<const watcher::Config>> prepareWatcherConfig(const ScannerConfig& cfg);

// What a start does around each watcher the chain tries: created is called
// before the watcher's Start (its consumer begins there: a first walk
// reports files, and its events must be taken meanwhile), failed once a
// failed Start's Close has closed the watcher's channels.
struct StartHooks {
  std::function<void(watcher::Watcher&)> created;
  std::function<void()> failed;
};

struct WatcherLink {
  watcher::API api;
  std::function<common::Result<std::unique_ptr<watcher::Watcher>>()> initFn;

  // A started watcher, or an error naming the link's back-end. The watcher
  // counts into progress from its start on.
  common::Result<std::unique_ptr<watcher::Watcher>> Init(
      std::shared_ptr<watcher::WatchProgress> progress = std::make_shared<watcher::WatchProgress>(),
      const StartHooks& hooks = {}) const;
};

struct ChainOutcome {
  std::unique_ptr<watcher::Watcher> watcher;  // null when every link failed
  watcher::API api;
  std::optional<common::Error> error;
};

struct WatcherChain {
  std::vector<WatcherLink> ws;

  void Add(watcher::API api, std::function<common::Result<std::unique_ptr<watcher::Watcher>>()> initFn) {
    ws.push_back({api, std::move(initFn)});
  }
  // Tries the links in order: the first started watcher, or the last link's
  // error. progress follows the link being tried.
  ChainOutcome Init(std::shared_ptr<watcher::WatchProgress> progress = std::make_shared<watcher::WatchProgress>(),
                    const StartHooks& hooks = {}) const;
};

// The chain for a requested back-end. scanRoot is read when a link runs.
using ChainBuilder = std::function<common::Result<WatcherChain>(
    watcher::API requested, std::shared_ptr<const watcher::Config> config, const std::string* scanRoot)>;

common::Result<WatcherChain> BuildWatcherChain(watcher::API requested, std::shared_ptr<const watcher::Config> config,
                                               const std::string* scanRoot);

}  // namespace scanner
