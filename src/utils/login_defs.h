// The login definitions ("KEY value" lines of /etc/login.defs) and the lowest
// regular user id they give.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "utils/system_files.h"

namespace utils {

using LoginDefsTable = std::map<std::string, std::string, std::less<>>;

inline constexpr uint64_t DefaultUidMin = 1000;

// The lowest regular user id, DefaultUidMin whenever error is set.
struct [[nodiscard]] UidMinResult {
  uint64_t uid = DefaultUidMin;
  std::optional<common::Error> error;
};

// One set of login definitions: absent until the first Init that opens its
// file, then replaced as a whole by each such Init. Safe to use from several
// tasks.
class LoginDefs {
 public:
  // Reads the file at path. When it cannot be opened the table stays as it
  // was; a read error (or a line over MaxLineLength) keeps the lines before it.
  common::Status Init(std::string_view path = LoginDefsPath);
  // "UID_MIN" as an unsigned base-10 number. A missing key gives the error
  // "UID_MIN is missing in parsed /etc/login.defs: map[KEY:value ...]", a bad
  // number the parse error of utils::ParseUint.
  UidMinResult UidMin() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LoginDefsTable> table_;
};

// The process-wide login definitions, filled by the entry at start.
common::Status LoginDefsInit();
UidMinResult UidMin();

// The table in Go's default form for maps: "map[A:1 B:2]", keys sorted.
std::string FormatTable(const LoginDefsTable& table);

}  // namespace utils
