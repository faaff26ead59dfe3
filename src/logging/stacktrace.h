// The calling task's stack, for error reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace logging {

struct Frame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // empty without debug information
  int line = 0;
  uintptr_t address = 0;
};

// The frames of the caller's stack, oldest first, without the innermost
// `skip` frames above the caller (0: the caller is the last frame). Function
// names, files and lines come from the program's debug information, function
// names alone from its symbol table when it has none.
std::vector<Frame> CaptureStack(int skip = 0);

}  // namespace logging
