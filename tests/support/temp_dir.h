// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when
// the owner goes away.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() joined with a relative name.
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory, creating parent directories.
  void Write(const std::string& name, const std::string& content, int mode = 0644) const;
  static std::string Read(const std::string& path);
  // The names in a directory, sorted; empty when it cannot be read.
  static std::vector<std::string> List(const std::string& dir);

 private:
  std::string path_;
};

}  // namespace testing_support
