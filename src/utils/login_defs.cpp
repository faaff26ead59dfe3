/*
 * Parses a login.defs file into a key-to-value table, keeps one process-wide instance behind a
 * mutex and answers the UID_MIN lookup from it. Init builds the whole table outside the lock and
 * only swaps it in, so readers see either the old table or the new one. UidMin falls back to
 * DefaultUidMin with an error whenever the key is missing or its value is not a number.
 */
#include "utils/login_defs.h"

#include <re2/re2.h>

#include "common/file.h"
#include "utils/lines.h"
#include "utils/numbers.h"
#include "utils/trim.h"

namespace utils {
namespace {

// A key, blanks, and a value that starts with a non-blank and has at least two
// characters; the value keeps anything after it, trailing comments included.
const RE2& LinePattern() {
  static const RE2 pattern(R"(^(\S+)\s+(\S.+)$)");
  return pattern;
}

LoginDefs& ProcessLoginDefs() {
  // A function-local static is built once, on first call, even when several threads race to it.
  static LoginDefs defs;
  return defs;
}

}  // namespace

std::string FormatTable(const LoginDefsTable& table) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out += ' ';
    out += key;
    out += ':';
    out += value;
    first = false;
  }
  out += ']';
  return out;
}

common::Status LoginDefs::Init(std::string_view path) {
  common::Result<common::Fd> fd = common::OpenFile(path);
  if (!fd) return common::Fail(fd.error());
  LoginDefsTable table;
  common::Status read = ScanLines(*fd, path, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    // The line is trimmed first, so indented comments and blank lines are skipped too.
    if (line.empty() || line.front() == '#') return;
    std::string key, value;
    // insert_or_assign lets a later line with the same key replace an earlier one.
    if (RE2::PartialMatch(line, LinePattern(), &key, &value)) table.insert_or_assign(std::move(key), std::move(value));
  });
  // The table is swapped in even after a read error, so the lines read before it take effect; an
  // open failure returned earlier and left the old table alone.
  std::lock_guard lock(mutex_);
  table_ = std::move(table);
  return read;
}

UidMinResult LoginDefs::UidMin() const {
  constexpr std::string_view key = "UID_MIN";
  static const LoginDefsTable absent;
  std::lock_guard lock(mutex_);
  // Before any Init has opened a file, an empty table stands in, so the missing-key error ends in
  // "map[]".
  const LoginDefsTable& table = table_ ? *table_ : absent;
  const auto found = table.find(key);
  if (found == table.end()) {
    return {DefaultUidMin, common::Errorf("{} is missing in parsed {}: {}", key, LoginDefsPath, FormatTable(table))};
  }
  common::Result<uint64_t> uid = ParseUint(found->second);
  if (!uid) return {DefaultUidMin, uid.error()};
  return {*uid, std::nullopt};
}

common::Status LoginDefsInit() { return ProcessLoginDefs().Init(); }

UidMinResult UidMin() { return ProcessLoginDefs().UidMin(); }

}  // namespace utils
