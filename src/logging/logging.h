// The process-wide logger. Three levels; a message is written when the current
// level is at most its own. A message below the level costs one atomic load:
// nothing is formatted. Lines carry no level tag; each call writes one line.
//
// Formats are fmt's ("{}"); write %q-style texts with common::Quote.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace logging {

enum class Level : int32_t { Trace = -2, Info = 0, Error = 1 };

// Where whole lines go. Write receives one line without its line end; the
// logger calls it for one line at a time. Write errors are dropped: there is
// nowhere left to report them.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

namespace detail {
extern std::atomic<int32_t> currentLevel;
void Emit(std::string line);
// Emit, kept as the last error too.
void EmitError(std::string line);
[[noreturn]] void EmitFatal(std::string line);

template <class T>
constexpr bool IsText = std::is_convertible_v<const std::decay_t<T>&, std::string_view>;

// Go's Sprint: operands joined directly, with a blank between two operands
// only when neither is a text.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool previousText = true;
  bool first = true;
  [[maybe_unused]] auto append = [&](const auto& arg) {
    constexpr bool text = IsText<decltype(arg)>;
    if (!first && !text && !previousText) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", arg);
    previousText = text;
    first = false;
  };
  (append(args), ...);
  return out;
}

// Go's Sprintln without the line end: operands separated by single blanks.
template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  bool first = true;
  [[maybe_unused]] auto append = [&](const auto& arg) {
    if (!first) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", arg);
    first = false;
  };
  (append(args), ...);
  return out;
}
}  // namespace detail

inline void SetLevel(Level level) { detail::currentLevel.store(static_cast<int32_t>(level), std::memory_order_relaxed); }
inline Level CurrentLevel() { return static_cast<Level>(detail::currentLevel.load(std::memory_order_relaxed)); }
inline bool Enabled(Level level) {
  return detail::currentLevel.load(std::memory_order_relaxed) <= static_cast<int32_t>(level);
}

// Replaces the destination of all lines (the default writes to standard error
// with the local date and time in front). The set-up does it once before any
// task starts; a line being written meanwhile still goes whole to one of the two.
void SetOutput(std::unique_ptr<Output> output);

template <class... Args>
void Trace(const Args&... args) {
  if (Enabled(Level::Trace)) detail::Emit(detail::Sprint(args...));
}
template <class... Args>
void Tracef(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Trace)) detail::Emit(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Traceln(const Args&... args) {
  if (Enabled(Level::Trace)) detail::Emit(detail::Sprintln(args...));
}
template <class... Args>
void Info(const Args&... args) {
  if (Enabled(Level::Info)) detail::Emit(detail::Sprint(args...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Info)) detail::Emit(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Infoln(const Args&... args) {
  if (Enabled(Level::Info)) detail::Emit(detail::Sprintln(args...));
}
template <class... Args>
void Error(const Args&... args) {
  if (Enabled(Level::Error)) detail::EmitError(detail::Sprint(args...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Error)) detail::EmitError(fmt::format(format, std::forward<Args>(args)...));
}

// The last line logged at Error, for an operator who asks the daemon.
struct LoggedError {
  std::chrono::system_clock::time_point at;
  std::string line;
};
std::optional<LoggedError> LastError();
// Written whatever the level; then the process ends at once with status 1.
template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  detail::EmitFatal(detail::Sprint(args...));
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  detail::EmitFatal(fmt::format(format, std::forward<Args>(args)...));
}

// The local date and time as "2006/01/02 15:04:05 ", put in front of lines that
// go to a file or a terminal.
std::string Timestamp();

}  // namespace logging
