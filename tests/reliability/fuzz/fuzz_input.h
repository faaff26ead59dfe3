// What the fuzz targets share: the parsers that read files get the input
// through a file, those that read several files get it cut into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzing {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at each separator byte, at most count pieces (the last keeps
// any further separators); missing pieces are empty.
std::vector<std::string_view> Pieces(std::string_view input, char separator, size_t count);

// A directory of this process (on /dev/shm where it exists), made once and
// removed at exit, where the targets write the files their parsers read.
const std::string& ScratchDir();

// Writes content as ScratchDir()/name (parent directories made) and gives the
// whole path. Aborts when the file cannot be written: a target that cannot
// hand over its input would fuzz nothing.
std::string WriteScratchFile(std::string_view name, std::string_view content);

// Sends the log to nowhere, at the most verbose level so that every message's
// formatting runs on the fuzzed text too.
void QuietLogging();

}  // namespace fuzzing
