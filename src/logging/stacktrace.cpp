#include "logging/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

namespace logging {
namespace {

// A failure to read the debug information leaves frames without names.
void IgnoreError(void*, const char*, int) {}

// Made once, for the whole process; libbacktrace never frees it.
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && demangled != nullptr ? demangled : name;
  std::free(demangled);
  return text;
}

void SymbolName(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) static_cast<Frame*>(data)->function = Demangle(symbol);
}

int AddFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  // The end of the stack.
  if (pc == static_cast<uintptr_t>(-1)) return 0;
  Frame frame{
      .function = Demangle(function),
      .file = file != nullptr ? file : "",
      .line = line,
      .address = pc,
  };
  // Without debug information: the name from the symbol table.
  if (function == nullptr) backtrace_syminfo(State(), pc, SymbolName, IgnoreError, &frame);
  static_cast<std::vector<Frame>*>(data)->push_back(std::move(frame));
  return 0;
}

}  // namespace

std::vector<Frame> CaptureStack(int skip) {
  std::vector<Frame> frames;
  backtrace_state* state = State();
  if (state == nullptr) return frames;
  // One more: this function's own frame.
  backtrace_full(state, skip + 1, AddFrame, IgnoreError, &frames);
  std::reverse(frames.begin(), frames.end());
  return frames;
}

}  // namespace logging
