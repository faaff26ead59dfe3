// Collects what the module reports, from whichever task reports it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "proc/mount_namespaces.h"

namespace proc {

class Reports {
 public:
  ErrorReporter Reporter() {
    return [this](const common::Error& err) {
      std::lock_guard lock(mutex_);
      texts_.push_back(err.Message());
    };
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace proc
