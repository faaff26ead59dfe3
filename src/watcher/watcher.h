// The contract every change-notification back-end keeps, and the records it
// hands to its consumer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/error.h"
#include "common/fd.h"

namespace watcher {

// The back-end identifier. Values outside the four named ones print "unknown".
enum class API : int {
  Inotify = 0,
  Fanotify = 1,
  FCAPI = 2,
  FCAPIDirect = 3,
};

// "inotify", "fanotify", "fcapi", "fcapi_direct" or "unknown".
std::string_view APIName(API api);

// A file status with its status-change time in nanoseconds (seconds * 1e9 + ns),
// used to recognise the same change reported twice.
struct FileInfo {
  int64_t CtimNano = 0;
  struct stat Stat {};
};

// Builds a FileInfo from a status record.
FileInfo MakeFileInfo(const struct stat& status);

// One changed file. Whoever holds the event owns File and closes it (the Fd
// does so when the event goes away); a back-end that drops an event drops its
// handle with it.
struct FileEvent {
  std::string Path;
  common::Fd File;                           // read-only handle of the regular file, when open
  std::optional<watcher::FileInfo> FileInfo;  // status without following a final link, when known
};

// Call order: construct; Start once; read Events and Errors until both are
// closed (also while Close runs in another task); Close once. Events and Errors
// give the same channels for the watcher's life and may be called before Start.
// Close is safe on a watcher whose Start failed or never ran; the owner of a
// watcher whose Start failed releases it with Close. After Close both channels
// are closed (before it returns, or soon after by the back-end's own task),
// whether or not Start ran or succeeded and also when Close itself fails.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual common::Status Close() = 0;
  virtual common::Chan<common::Error> Errors() = 0;
  virtual common::Chan<FileEvent> Events() = 0;
  virtual common::Status Start() = 0;
};

}  // namespace watcher
