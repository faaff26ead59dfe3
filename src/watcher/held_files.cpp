/*
 * Tracks held files in a hash table keyed by path, beside a set ordered by due time that points at
 * the table's keys, a multiset of last-look wall times for Floor, and per-owner counts. Hold
 * enters a path due a second later. TakeDue pops due entries, doubles their interval up to 30 s
 * and queues them again. LookAtDue opens each due file, and Looked compares a fingerprint of its
 * status and header with the one last reported. WaitingModifications keeps modifications by key
 * until their first look would fall due and hands back the due ones.
 */
#include "watcher/held_files.h"

#include <fcntl.h>

#include <algorithm>
#include <functional>

#include "common/fd.h"
#include "logging/logging.h"
#include "utils/files.h"

namespace watcher {

namespace {

// What a look saw, as one number: a change of size, inode, modification or
// status-change time, or of the first bytes (stores through a mapping need
// not move the times on every file system) makes another.
uint64_t fingerprint(const struct stat& status, std::string_view header) {
  // Starts from the header's hash and folds in each status part by xor and then a multiply by the
  // 64-bit FNV prime, so a changed part gives another value.
  uint64_t print = std::hash<std::string_view>()(header);
  const int64_t parts[] = {status.st_size,          static_cast<int64_t>(status.st_ino),
                           status.st_mtim.tv_sec,   status.st_mtim.tv_nsec,
                           status.st_ctim.tv_sec,   status.st_ctim.tv_nsec};
  for (const int64_t part : parts) print = (print ^ static_cast<uint64_t>(part)) * 0x100000001b3ULL;
  return print;
}

}  // namespace

bool HeldFiles::Hold(const std::string& path, common::Clock::time_point now) {
  // A path held already keeps its schedule unchanged.
  if (held_.contains(path)) return false;
  if (held_.size() >= kMost) {
    // std::exchange makes the table-full error log only the first time.
    if (!std::exchange(fullTold_, true)) {
      logging::Errorf("{}: {} files are held open for writing: others are looked at on their close only", backend_,
                      kMost);
    }
    return false;
  }
  // Schedule of a file held at t=0: due at 1 s, then at 3, 7, 15 and 31 s, then every 30 s.
  auto [it, added] = held_.try_emplace(path);
  Held& held = it->second;
  held.due = now + kFirstLook;
  held.interval = kFirstLook;
  // The hold time stands as the first look, so Floor covers the file before it is ever looked at.
  held.lookedAt = looks_.insert(common::WallClock::now());
  dueOrder_.emplace(held.due, &it->first);
  return true;
}

void HeldFiles::Release(std::string_view path) {
  if (auto it = held_.find(path); it != held_.end()) erase(it);
}

void HeldFiles::erase(Table::iterator it) {
  Held& held = it->second;
  // dueOrder_ points at the node's key; the entry must leave it before held_.erase frees that key.
  dueOrder_.erase({held.due, &it->first});
  looks_.erase(held.lookedAt);
  if (held.owner) {
    if (auto count = byOwner_.find(*held.owner); count != byOwner_.end() && --count->second == 0) {
      byOwner_.erase(count);
    }
  }
  held_.erase(it);
}

bool HeldFiles::Looked(const std::string& path, const struct stat& status, std::string_view header) {
  auto it = held_.find(path);
  // A path that is not held (released in between) counts as news.
  if (it == held_.end()) return true;
  Held& held = it->second;
  looks_.erase(held.lookedAt);
  held.lookedAt = looks_.insert(common::WallClock::now());
  const uint64_t print = fingerprint(status, header);
  // On the first look reported is unset, so the look is always news.
  const bool news = held.reported != print;
  held.reported = print;
  // The owner is charged once, at the first look. A file over kPerOwner is dropped after this
  // look, and each uid is logged only once.
  if (!held.owner) {
    size_t& count = byOwner_[status.st_uid];
    if (count >= kPerOwner) {
      if (ownersTold_.insert(status.st_uid).second) {
        logging::Errorf("{}: {} files of uid {} are held open for writing: its others are looked at on their "
                        "close only",
                        backend_, kPerOwner, status.st_uid);
      }
      erase(it);
      return news;
    }
    ++count;
    held.owner = status.st_uid;
  }
  return news;
}

std::vector<std::string> HeldFiles::TakeDue(common::Clock::time_point now) {
  std::vector<std::string> due;
  // Stops at kLooksAtOnce; the files left keep their earlier due times and come first on the next
  // call.
  while (!dueOrder_.empty() && dueOrder_.begin()->first <= now && due.size() < kLooksAtOnce) {
    const std::string* path = dueOrder_.begin()->second;
    dueOrder_.erase(dueOrder_.begin());
    // Every dueOrder_ entry belongs to a held file, so find cannot miss here.
    Held& held = held_.find(*path)->second;
    held.interval = std::min<common::Clock::duration>(held.interval * 2, kLongestInterval);
    held.due = now + held.interval;
    due.push_back(*path);
  }
  // Queued again once all are taken: a file is due once a call.
  for (const std::string& path : due) {
    auto it = held_.find(path);
    dueOrder_.emplace(it->second.due, &it->first);
  }
  return due;
}

void HeldFiles::LookAtDue(common::Clock::time_point now, const Report& report) {
  for (std::string& path : TakeDue(now)) {
    const common::Fd file(utils::OpenForInspection(path, O_NOFOLLOW));
    struct stat status {};
    // A file that cannot be opened (including a final link under O_NOFOLLOW), cannot be statted or
    // is no longer a regular file is released.
    if (!file || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      Release(path);
      continue;
    }
    const FileHeader header = ReadHeader(file.Get());
    if (Looked(path, status, header.View())) report(std::move(path), status, header);
  }
}

std::optional<common::Clock::time_point> HeldFiles::NextDue() const {
  if (dueOrder_.empty()) return std::nullopt;
  return dueOrder_.begin()->first;
}

void HeldFiles::ArmTimer(common::Timer& due, std::optional<common::Clock::time_point> alsoDue) const {
  std::optional<common::Clock::time_point> next = NextDue();
  // alsoDue wins only when it is sooner, or when no held file is due.
  if (alsoDue && (!next || *alsoDue < *next)) next = alsoDue;
  if (next) {
    due.Reset(*next - common::Clock::now());
  } else {
    due.Stop();
  }
}

std::optional<common::WallTime> HeldFiles::Floor() const {
  if (looks_.empty()) return std::nullopt;
  // The multiset's first element is the earliest last look among the held files.
  return *looks_.begin();
}

bool WaitingModifications::Add(std::string_view key, uint32_t tag, common::Clock::time_point now) {
  if (waiting_.size() >= HeldFiles::kMost) return false;
  // Only the first entry into an empty map sets oldest_. A duplicate key keeps its first time and
  // tag, yet still returns true.
  if (waiting_.empty()) oldest_ = now;
  waiting_.try_emplace(std::string(key), Waiting{now, tag});
  return true;
}

void WaitingModifications::TakeDue(common::Clock::time_point now, const Due& due) {
  if (waiting_.empty() || now < oldest_ + HeldFiles::kFirstLook) return;
  std::optional<common::Clock::time_point> oldest;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const Waiting& waiting = it->second;
    // Entries added at 0 s and 0.6 s, taken at 1.2 s: the first is given, oldest_ becomes 0.6 s
    // and the next is due at 1.6 s.
    if (waiting.at + HeldFiles::kFirstLook > now) {
      oldest = std::min(oldest.value_or(waiting.at), waiting.at);
      ++it;
      continue;
    }
    due(it->first, waiting.tag, waiting.at);
    it = waiting_.erase(it);
  }
  // When all entries were taken, oldest_ is left as it was; NextDue then reports nothing because
  // the map is empty.
  if (oldest) oldest_ = *oldest;
}

std::optional<common::Clock::time_point> WaitingModifications::NextDue() const {
  if (waiting_.empty()) return std::nullopt;
  // May be early when Closed removed the oldest entry; TakeDue then recomputes oldest_.
  return oldest_ + HeldFiles::kFirstLook;
}

std::optional<common::WallTime> WaitingModifications::Floor() const {
  if (waiting_.empty()) return std::nullopt;
  // Converts oldest_ from the monotonic clock to wall time by subtracting its age from the current
  // wall time.
  return common::WallClock::now() -
         std::chrono::duration_cast<common::WallClock::duration>(common::Clock::now() - oldest_);
}

}  // namespace watcher
