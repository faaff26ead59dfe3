// The project's one error type. Errors are values: every fallible operation
// returns Result<T>. An Error carries its full text (context prefixes joined
// with ": "), optionally the cause it wraps, the system error number where one
// exists, and an identity: a Sentinel (a named value such as "queue overflow")
// or a typed payload. Callers tell failures apart with Is, IsErrno and As,
// never by comparing texts.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

// A named error recognised by identity. Declare as
//   inline constexpr common::Sentinel ErrEventOverflow{"queue overflow"};
// and return it directly: `return Fail(ErrEventOverflow);`.
struct Sentinel {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): sentinels convert implicitly.
  Error(const Sentinel& sentinel);

  static Error New(std::string message);
  // "context: <system message>" (just the system message when context is empty),
  // keeping errnum for IsErrno.
  static Error FromErrno(int errnum, std::string_view context = {});
  // A typed error: T provides `std::string Message() const`; found again with As<T>.
  template <class T>
  static Error Of(T value);
  // A typed error that wraps a cause, so that Is, IsErrno and As see through it.
  template <class T>
  static Error Of(T value, Error cause);
  // `message` is the whole text; `cause` is kept for Is, IsErrno and As.
  static Error Wrapping(Error cause, std::string message);

  const std::string& Message() const;
  // The system error number of this error or of the nearest cause that has one; 0 if none.
  int Errno() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  static Error Make(std::string message, int errnum, const Sentinel* sentinel, std::any payload,
                    std::shared_ptr<const Error> cause);
  friend bool Is(const Error& err, const Sentinel& sentinel);
  template <class T>
  friend const T* As(const Error& err);
  const std::any* Payload() const;
  const Sentinel* Identity() const;

  std::shared_ptr<const Node> node_;
};

// An error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// "<formatted context>: <cause text>", keeping the cause.
template <class... Args>
Error Wrap(Error cause, fmt::format_string<Args...> context, Args&&... args) {
  std::string message = fmt::format(context, std::forward<Args>(args)...);
  message += ": ";
  message += cause.Message();
  return Error::Wrapping(std::move(cause), std::move(message));
}

// A formatted text that places the cause itself (pass it among the arguments);
// the cause is kept for identity tests.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return Error::Wrapping(std::move(cause), std::move(message));
}

// A failed system call on a path, in the form "op path: message", e.g.
// "open /var/x.tmp: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

// True when err or any cause it wraps is sentinel.
bool Is(const Error& err, const Sentinel& sentinel);
// True when the system error number of err (see Errno) is errnum.
bool IsErrno(const Error& err, int errnum);
// The payload of the first error in the chain holding a T, or nullptr.
template <class T>
const T* As(const Error& err);

// The system's message for errnum with its first letter in lower case
// ("no such file or directory"), the form used inside composed error texts.
std::string ErrnoText(int errnum);

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// ---- implementation details of the templates ----

template <class T>
Error Error::Of(T value) {
  std::string message = value.Message();
  return Make(std::move(message), 0, nullptr, std::any(std::move(value)), nullptr);
}

template <class T>
Error Error::Of(T value, Error cause) {
  std::string message = value.Message();
  return Make(std::move(message), 0, nullptr, std::any(std::move(value)), std::make_shared<const Error>(std::move(cause)));
}

template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const std::any* payload = e->Payload(); payload != nullptr && payload->has_value()) {
      if (const T* value = std::any_cast<T>(payload)) return value;
    }
  }
  return nullptr;
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
