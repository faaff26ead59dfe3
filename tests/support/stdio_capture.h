// This process's standard output and standard error sent to a file for a
// while, to see what a child started meanwhile writes into them. Nothing of
// the test itself may write there until Release (a failed EXPECT would).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/fd.h"
#include "support/temp_dir.h"

namespace testing_support {

class StdioCapture {
 public:
  StdioCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    const common::Fd file(::open(dir_.Sub("stdio").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    savedOut_.Reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    savedErr_.Reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!file || !savedOut_ || !savedErr_ || ::dup2(file.Get(), STDOUT_FILENO) < 0 ||
        ::dup2(file.Get(), STDERR_FILENO) < 0) {
      throw std::runtime_error("capturing standard output failed");
    }
  }
  ~StdioCapture() { (void)Release(); }
  StdioCapture(const StdioCapture&) = delete;
  StdioCapture& operator=(const StdioCapture&) = delete;

  // Puts standard output and standard error back; what was written to them meanwhile.
  std::string Release() {
    if (savedOut_) {
      ::dup2(savedOut_.Get(), STDOUT_FILENO);
      ::dup2(savedErr_.Get(), STDERR_FILENO);
      savedOut_.Reset();
      savedErr_.Reset();
    }
    return TempDir::Read(dir_.Sub("stdio"));
  }

 private:
  TempDir dir_;
  common::Fd savedOut_;
  common::Fd savedErr_;
};

}  // namespace testing_support
