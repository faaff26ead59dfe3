/*
 * Errors share one immutable Node through a shared_ptr, so copying an Error copies a pointer and
 * every copy shows the same text. A chain forms through the cause pointer; Errno, Is and As walk
 * it from the outermost error inward and stop at the first match.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace common {

struct Error::Node {
  std::string message;
  int errnum = 0;
  // Compared by address, so two Sentinels with equal text are still distinct identities.
  const Sentinel* sentinel = nullptr;
  std::any payload;
  std::shared_ptr<const Error> cause;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error::Error(const Sentinel& sentinel)
    : Error(std::make_shared<const Node>(Node{std::string(sentinel.text), 0, &sentinel, {}, nullptr})) {}

Error Error::Make(std::string message, int errnum, const Sentinel* sentinel, std::any payload,
                  std::shared_ptr<const Error> cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), errnum, sentinel, std::move(payload), std::move(cause)}));
}

Error Error::New(std::string message) { return Make(std::move(message), 0, nullptr, {}, nullptr); }

Error Error::FromErrno(int errnum, std::string_view context) {
  std::string message;
  // With an empty context the message is only the system text.
  if (!context.empty()) {
    message.append(context);
    message += ": ";
  }
  message += ErrnoText(errnum);
  return Make(std::move(message), errnum, nullptr, {}, nullptr);
}

Error Error::Wrapping(Error cause, std::string message) {
  return Make(std::move(message), 0, nullptr, {}, std::make_shared<const Error>(std::move(cause)));
}

const std::string& Error::Message() const { return node_->message; }

int Error::Errno() const {
  // For example, Wrap around FromErrno(ENOENT) has errnum 0 on the outer node, so the loop returns
  // ENOENT from the cause.
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->errnum != 0) return e->node_->errnum;
  }
  return 0;
}

const Error* Error::Cause() const { return node_->cause.get(); }
const std::any* Error::Payload() const { return &node_->payload; }
const Sentinel* Error::Identity() const { return node_->sentinel; }

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::FromErrno(errnum, fmt::format("{} {}", op, path));
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Identity() == &sentinel) return true;
  }
  return false;
}

// errnum 0 never matches, not even an error that carries no number.
bool IsErrno(const Error& err, int errnum) { return errnum != 0 && err.Errno() == errnum; }

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the message, which may or may not be buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace common
