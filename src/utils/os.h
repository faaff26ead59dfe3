// Facts about the host: OS release, kernel release, clock-tick rate.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/command.h"
#include "common/error.h"
#include "utils/system_files.h"

namespace utils {

using OsReleaseTable = std::map<std::string, std::string, std::less<>>;

// Reads the OS release table. Lines of osReleasePath are "KEY=value": split at
// the first "=", every leading and trailing double quote dropped from the
// value, a later key winning; lines without "=" are skipped and a read error
// ends the table silently. Only when osReleasePath cannot be opened, the first
// line of systemReleasePath ("<Name> ... release <major>...") gives just ID
// (lower case) and VERSION_ID (the major version). Never fails: an unreadable
// or unmatched file gives an empty table.
OsReleaseTable readOsRelease(std::string_view osReleasePath = OsReleasePath,
                             std::string_view systemReleasePath = SystemReleasePath);

// The host's table, read from the fixed files on first use and never changed
// afterwards; safe to read from any task. The entry touches it before it
// starts any task.
const OsReleaseTable& OsRelease();

// ID and VERSION_ID in lower case; empty when the key is missing.
std::string OsName(const OsReleaseTable& table = OsRelease());
std::string OsVersion(const OsReleaseTable& table = OsRelease());

// The kernel release with surrounding white space removed, or the read error.
common::Result<std::string> KernelRelease(std::string_view path = KernelReleasePath);

// Clock ticks per second as "getconf CLK_TCK" prints them (surrounding white
// space ignored); 100 when the output is not an unsigned number, whatever
// became of the command.
uint64_t ClkTck(const common::CommandFactory& run = common::RunCommand);

}  // namespace utils
