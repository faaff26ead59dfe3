// The mark the command-driven file change back-end leaves when it has failed
// for good: for a day after it, the back-end is not chosen again.
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace watcher {

inline constexpr std::string_view kFileChangeAPIBrokenPath = "/var/lib/velmo-realtime-av/filechange-api-broken";
// How long the mark keeps the back-end out.
inline constexpr std::chrono::hours kFileChangeAPIBrokenFor{24};

// The marker exists and was modified no more than 24 hours ago; a
// modification time in the future counts as recent.
bool FileChangeAPIBroken(std::string_view markerPath = kFileChangeAPIBrokenPath);

// Creates the marker, empty; an existing one is truncated, which makes it recent again.
common::Status MarkFileChangeAPIBroken(std::string_view markerPath = kFileChangeAPIBrokenPath);

}  // namespace watcher
