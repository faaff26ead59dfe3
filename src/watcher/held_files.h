// Files written and not closed yet. The web server serves a file while its
// writer still holds it open (a sleeping process keeping the descriptor, a
// file rewritten in place, stores through a shared mapping), so a back-end
// cannot wait for the close after writing: from the file's first
// modification it looks at it at growing intervals while it stays held, and
// reports it whenever its status or first bytes changed since the last
// report. The close after writing reports the file as it always did and
// ends the holding: a file closed within a second of its first write, as
// nearly every one is, is reported once, at its close.
//
// A created file that gets neither a modification nor a close (stores
// through a mapping make no event) is held the same way from its creation.
// A shared mapping keeps the file open after its descriptor is closed: the
// close after writing comes when the mapping goes.
// What one owner's files take is bounded: past kPerOwner of them, or past
// kMost in all, a file waits for its close only, which is logged once.
//
// Owned by one back-end task.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "common/text.h"
#include "common/wall_time.h"
#include "watcher/watcher.h"

namespace watcher {

class HeldFiles {
 public:
  static constexpr std::chrono::seconds kFirstLook{1};
  static constexpr std::chrono::seconds kLongestInterval{30};
  static constexpr size_t kPerOwner = 1024;
  static constexpr size_t kMost = 65536;
  // Looks a call takes at most: the rest wait for the next, so that the
  // task's reads do not wait for a crowd of them.
  static constexpr size_t kLooksAtOnce = 1024;

  // backend names the back-end in the log lines.
  explicit HeldFiles(std::string backend) : backend_(std::move(backend)) {}

  // The file at path was written to, its writer still holding it, or
  // created and left to its close, at now: it is held from then on, its
  // first look due kFirstLook later. False when it was held already, or no
  // more can be.
  bool Hold(const std::string& path, common::Clock::time_point now);
  // Closed after writing, or gone: held no more.
  void Release(std::string_view path);
  bool Holds(std::string_view path) const { return held_.contains(path); }
  bool Empty() const { return held_.empty(); }

  // The caller looked at a held file and found this status and these first
  // bytes: whether they are news to report (they differ from what the last
  // look reported). The look makes the file's owner known; a file of an
  // owner past its share is reported this once and held no more.
  bool Looked(const std::string& path, const struct stat& status, std::string_view header);

  // The held files due for a look at now, in the order they fell due,
  // kLooksAtOnce at most; each is due again after twice its last interval,
  // kLongestInterval at most.
  std::vector<std::string> TakeDue(common::Clock::time_point now);
  // Looks at the held files due at now (the regular file at the path itself,
  // no final link followed, never blocking on a FIFO put in its place) and
  // reports each that changed since its last report; one gone, or something
  // else in its place, is held no more.
  using Report = std::function<void(std::string path, const struct stat& status, const FileHeader& header)>;
  void LookAtDue(common::Clock::time_point now, const Report& report);
  std::optional<common::Clock::time_point> NextDue() const;
  // Arms due for the next look (or for alsoDue, when sooner), or stops it
  // while neither is due.
  void ArmTimer(common::Timer& due, std::optional<common::Clock::time_point> alsoDue = std::nullopt) const;

  // The earliest moment from which a held file's changes may not have been
  // reported yet (its last look), while any file is held: what is sent
  // before it is not all that was written before it.
  std::optional<common::WallTime> Floor() const;

 private:
  struct Held {
    common::Clock::time_point due;
    common::Clock::duration interval{};
    std::multiset<common::WallTime>::iterator lookedAt;
    std::optional<uid_t> owner;
    std::optional<uint64_t> reported;  // the fingerprint last reported
  };
  using Table = std::unordered_map<std::string, Held, common::TextHash, std::equal_to<>>;

  void erase(Table::iterator it);

  std::string backend_;
  Table held_;
  std::set<std::pair<common::Clock::time_point, const std::string*>> dueOrder_;
  std::multiset<common::WallTime> looks_;
  std::map<uid_t, size_t> byOwner_;
  std::set<uid_t> ownersTold_;
  bool fullTold_ = false;
};

// Modifications whose close has not come yet. Nearly every written file is
// closed within the second of its first write: each modification waits here,
// by a key of the back-end's (a path, an entry key), until its first look
// would fall due, and only one still unclosed then is held. So a written file
// costs no path, no match and no place among the held files at each write.
//
// Owned by one back-end task.
class WaitingModifications {
 public:
  // The key was modified at now; tag is the back-end's, given back with it.
  // False when kMost wait already: the caller holds the file at once.
  bool Add(std::string_view key, uint32_t tag, common::Clock::time_point now);
  // Closed after writing, or gone: it waits no more.
  void Closed(std::string_view key) {
    if (waiting_.empty()) return;
    if (auto it = waiting_.find(key); it != waiting_.end()) waiting_.erase(it);
  }
  bool Empty() const { return waiting_.empty(); }
  // Gives each whose first look is due at now, and forgets it.
  using Due = std::function<void(const std::string& key, uint32_t tag, common::Clock::time_point modified)>;
  void TakeDue(common::Clock::time_point now, const Due& due);
  // When the oldest may fall due (no later than it does).
  std::optional<common::Clock::time_point> NextDue() const;
  // The earliest moment a waiting modification may stand for, while any waits.
  std::optional<common::WallTime> Floor() const;

 private:
  struct Waiting {
    common::Clock::time_point at;
    uint32_t tag;
  };
  std::unordered_map<std::string, Waiting, common::TextHash, std::equal_to<>> waiting_;
  common::Clock::time_point oldest_{};  // no later than the oldest waiting
};

}  // namespace watcher
