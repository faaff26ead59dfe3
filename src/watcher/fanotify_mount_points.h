// Which mounts the fanotify back-end marks: those that hold or lie below the
// literal prefixes of the watch configuration, and how often the choice is
// made again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "patterns/matcher.h"

namespace watcher {

// The refresh period of the mount marks in milliseconds, read once at construction.
inline constexpr char kMountWatchTimeoutVariable[] = "MOUNT_WATCH_TIMEOUT";
inline constexpr std::chrono::milliseconds kDefaultMountWatchTimeout{300'000};

// The refresh period MOUNT_WATCH_TIMEOUT gives: the default when it is unset,
// empty or not a decimal number, and (with a line in the log) when it is not
// a positive period whose deadlines the clock can hold (at most half its range).
std::chrono::milliseconds mountWatchTimeout();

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

}  // namespace watcher
