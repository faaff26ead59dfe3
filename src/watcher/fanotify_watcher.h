// The fanotify back-end: instead of one watch per directory it marks whole
// mounts for close-after-write events. The mounts are chosen from the literal
// prefixes of the watch configuration, in the daemon's own mount namespace and,
// when enabled, inside every other mount namespace of the host (containers,
// private /tmp directories), and the choice is repeated periodically so that
// mounts added later are covered. Every event is checked against the watch
// configuration before it is delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "kernmon/fanotify.h"
#include "patterns/matcher.h"
#include "watcher/watcher.h"

namespace watcher {

// The refresh period of the mount marks in milliseconds, read once at construction.
inline constexpr char kMountWatchTimeoutVariable[] = "MOUNT_WATCH_TIMEOUT";
inline constexpr std::chrono::milliseconds kDefaultMountWatchTimeout{300'000};

// The refresh period MOUNT_WATCH_TIMEOUT gives: the default when it is unset,
// empty or not a decimal number, and (with a line in the log) when it is not
// a positive period whose deadlines the clock can hold (at most half its range).
std::chrono::milliseconds mountWatchTimeout();

// A mount point as the kernel writes it in a mount table, with its octal
// escapes (a space is \040) decoded into the path they stand for.
std::string unescapeMountPoint(std::string_view mountPoint);

// For each prefix in order ("/" appended unless present): the mount that holds
// the prefix directory (the longest mount at or on the way to it, the first of
// equal length), then every mount below the prefix, in mount order.
std::vector<std::string> findMatchingMountPoints(const std::vector<std::string>& prefixes,
                                                 const std::vector<std::string>& mounts);

// The mounts of one mount table to mark: those the matcher does not rule out,
// chosen by the prefixes, each once in the order of first appearance.
std::vector<std::string> filterMountPoints(const patterns::Matcher& matcher, const std::vector<std::string>& prefixes,
                                           const std::vector<std::string>& mounts);

// Marks each mount with add. A mount that has vanished counts as marked; any
// other failure is reported and logged. When no mount of a non-empty list
// counts as marked, "all kernmon.FanotifyWatcher.Add calls failed" is logged.
void markMountPoints(const std::function<common::Status(const std::string&)>& add,
                     const std::vector<std::string>& mounts);

class FanotifyWatcher final : public Watcher {
 public:
  ~FanotifyWatcher() override;
  FanotifyWatcher(const FanotifyWatcher&) = delete;
  FanotifyWatcher& operator=(const FanotifyWatcher&) = delete;

  // Marks the chosen mounts inside the host's other mount namespaces too.
  // Called before Start.
  void EnableCheckNamespaces(bool on) { checkNamespaces_ = on; }

  // Stops the refresher, closes the fanotify instance and waits for the
  // worker; events not yet taken are dropped with their files. Both channels
  // are closed when it returns. Safe on a watcher whose Start failed or never
  // ran; a second call returns at once.
  common::Status Close() override;
  // The fanotify instance's own error channel.
  common::Chan<common::Error> Errors() override { return instance_->Errors(); }
  common::Chan<FileEvent> Events() override { return events_; }
  // Marks the chosen mounts once; on success starts the worker and the
  // refresher. A failed refresh is returned and starts nothing.
  common::Status Start() override;

  std::chrono::milliseconds MountWatchTimeout() const { return mountWatchTimeout_; }

 private:
  friend common::Result<std::unique_ptr<FanotifyWatcher>> NewFanotifyWatcher(
      std::shared_ptr<const patterns::Matcher> matcher, std::vector<std::string> literalPrefixes);
  FanotifyWatcher(std::unique_ptr<kernmon::FanotifyWatcher> instance, std::shared_ptr<const patterns::Matcher> matcher,
                  std::vector<std::string> literalPrefixes);

  common::Status refreshMountPoints();
  common::Status refreshSelfMountPoints();
  common::Status refreshNamespacedMountPoints();
  void runWorker();
  void runRefresher();

  std::unique_ptr<kernmon::FanotifyWatcher> instance_;
  const int instanceFd_;  // handed to the children that mark inside other namespaces
  // Holds two reads of the instance, so that the consumer takes events
  // without being woken for each, and the worker hands a read over while the
  // consumer is still busy with the one before; a full buffer lets the worker
  // in again only once half of it is taken, not at every event.
  common::Chan<FileEvent> events_{2 * kernmon::kFanotifyRecordsPerRead, common::Refill::HalfDrained};
  common::Chan<common::Unit> done_;  // closed by Close
  bool checkNamespaces_ = false;
  const std::chrono::milliseconds mountWatchTimeout_;
  const std::shared_ptr<const patterns::Matcher> matcher_;
  const std::vector<std::string> literalPrefixes_;

  uint64_t mountsMarked_ = 0;  // by the refresh under way; one refresh runs at a time
  std::atomic<bool> closed_{false};
  std::jthread worker_;
  std::jthread refresher_;
};

// Creates the fanotify instance (its failure is returned as it is) with the
// mount mark type; nothing is marked until Start.
common::Result<std::unique_ptr<FanotifyWatcher>> NewFanotifyWatcher(std::shared_ptr<const patterns::Matcher> matcher,
                                                                    std::vector<std::string> literalPrefixes);

}  // namespace watcher
