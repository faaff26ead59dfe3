// The facility's helper tool as a test scripts it: the fake tool (see
// tests/filechange/fake_helper_tool.cpp) linked into a temporary directory,
// which also holds its answers and the record of its calls.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

class ScriptedHelper {
 public:
  // installed false: the tool appears only with Install (as the package puts it in place).
  explicit ScriptedHelper(std::string fakeTool, bool installed = true)
      : fakeTool_(std::move(fakeTool)), path_(dir_.Sub("tarnix-backup-helper")) {
    if (installed) Install();
  }
  void Install() const {
    if (::symlink(fakeTool_.c_str(), path_.c_str()) != 0) throw std::runtime_error("symlink helper tool failed");
  }
  const std::string& Path() const { return path_; }
  const TempDir& Dir() const { return dir_; }

  // The answer to the n-th call (from 1), or to every call without one of its own (n = 0).
  void Answer(int n, const std::string& out, const std::string& err = "", int status = 0) const {
    const std::string name = n == 0 ? "default" : "call" + std::to_string(n);
    dir_.Write(name + ".out", out);
    dir_.Write(name + ".err", err);
    dir_.Write(name + ".exit", std::to_string(status));
  }
  // The stamps the tool was called with, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> stamps;
    const std::string text = TempDir::Read(dir_.Sub("calls"));
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      stamps.push_back(text.substr(start, end - start));
    }
    return stamps;
  }

 private:
  TempDir dir_;
  std::string fakeTool_;
  std::string path_;
};

}  // namespace testing_support
