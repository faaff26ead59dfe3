/*
 * Provides the helpers the fuzz targets share: cutting input into pieces, a per-process scratch
 * directory that parsers read files from, and a log sink that drops every message. ScratchDir is
 * created on first use and removed by an exit handler that calls it again. WriteScratchFile writes
 * into that directory.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "logging/logging.h"

namespace fuzzing {
namespace {

class Discard final : public logging::Output {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

std::vector<std::string_view> Pieces(std::string_view input, char separator, size_t count) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < count) {
    const size_t end = input.find(separator);
    if (end == std::string_view::npos) break;
    pieces.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  pieces.push_back(input);
  // Pads with empty pieces up to count. For example, "a,b" with ',' and count 4 gives "a", "b",
  // "", "". A count of 0 gives an empty vector.
  pieces.resize(count);
  return pieces;
}

const std::string& ScratchDir() {
  static const std::string* dir = [] {
    // Memory-backed where there is one: the targets write files at every input.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string pattern = (base / "velmo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    // Never freed, so the pointer is still valid when the exit handler runs.
    auto* made = new std::string(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return made;
  }();
  return *dir;
}

std::string WriteScratchFile(std::string_view name, std::string_view content) {
  const std::filesystem::path path = std::filesystem::path(ScratchDir()) / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path.string();
}

void QuietLogging() {
  static const bool done = [] {
    logging::SetOutput(std::make_unique<Discard>());
    logging::SetLevel(logging::Level::Trace);
    return true;
  }();
  (void)done;
}

}  // namespace fuzzing
