#include "utils/files.h"


namespace utils {

common::Result<bool> IsRootOwnedS(const struct stat* status) {
  if (status == nullptr) return common::Fail(ErrOwnerUnknown);
  return status->st_uid == 0;
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace utils
