// The back-ends' one way of looking at written files in batches.
#pragma once

#include <memory>
#include <string_view>

#include "inspection/inspection.h"
#include "watcher/watcher.h"

namespace watcher {

// The inspector of a back-end's worker, whose way (and any request the
// kernel refuses later) the log tells under the back-end's name.
std::unique_ptr<inspection::Inspector> NewBackendInspector(std::string_view backend);

// The header an inspection read.
FileHeader HeaderOf(const inspection::Inspected& file);

}  // namespace watcher
