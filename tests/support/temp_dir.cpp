/*
 * Makes a unique directory with mkdtemp on construction and removes its whole tree on destruction.
 * Write creates files below it, while Read and List take any path.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the X's in place, hence the mutable string.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmo-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  const std::filesystem::path file = std::filesystem::path(path_) / name;
  // This throws if the parent directories cannot be made.
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(file.c_str(), static_cast<mode_t>(mode));
}

std::string TempDir::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  // A path that cannot be opened leaves the buffer empty, giving "".
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> TempDir::List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error ends the loop, keeping the names read so far. Sorting makes the unspecified directory
  // order stable.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
