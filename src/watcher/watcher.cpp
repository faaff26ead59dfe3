#include "watcher/watcher.h"

namespace watcher {

std::string_view APIName(API api) {
  switch (api) {
    case API::Inotify: return "inotify";
    case API::Fanotify: return "fanotify";
    case API::FCAPI: return "fcapi";
    case API::FCAPIDirect: return "fcapi_direct";
  }
  return "unknown";
}

FileInfo MakeFileInfo(const struct stat& status) {
  return FileInfo{static_cast<int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec, status};
}

}  // namespace watcher
