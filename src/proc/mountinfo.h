// Mount tables in the format of /proc/<pid>/mountinfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace proc {

// One line of a mount table.
struct MountInfo {
  int64_t ID = 0;
  int64_t ParentID = 0;
  std::string MajorMinor;  // "major:minor"
  std::string Root;        // root of the mount within its file system
  std::string Source;
  // As written in the table: octal escapes (a space as \040) are kept.
  std::string MountPoint;
  std::vector<std::string> OptionalFields;  // "shared:1", "master:2", ...; possibly none
  std::string FsType;
  std::vector<std::string> MountOptions;
  std::vector<std::string> SuperOptions;

  bool operator==(const MountInfo&) const = default;
};

// Parses a whole mount table. Empty lines are skipped; any malformed line fails
// the whole parse.
common::Result<std::vector<MountInfo>> ParseMountInfo(std::string_view data);

// The daemon's own mount table, <procfs>/self/mountinfo.
common::Result<std::vector<MountInfo>> SelfMountInfo();
common::Result<std::vector<MountInfo>> SelfMountInfo(std::string_view procfs);

// The MountPoint of every entry, in order.
std::vector<std::string> MountPoints(const std::vector<MountInfo>& mounts);

}  // namespace proc
