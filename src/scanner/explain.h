// Why a file would or would not be submitted now: the operator's question
// "why was my file not scanned?", answered by the same rules the daemon
// applies to a written file, in their order, naming the one that decides.
#pragma once

#include <string>

#include "scanner/prefilter.h"
#include "watcher/config.h"

namespace scanner {

struct Explanation {
  bool submitted = false;
  std::string rule;  // the deciding rule, e.g. "owned by root"
};

Explanation Explain(const watcher::Config& lists, const Prefilter& prefilter, const std::string& path);

}  // namespace scanner
