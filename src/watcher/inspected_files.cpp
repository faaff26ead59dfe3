/*
 * Builds the batch inspector that a back-end's worker uses on written files. It logs under the
 * back-end's name which way it inspects and, through the callback, each io_uring request the
 * kernel refuses. It also copies an inspection's header into a FileHeader.
 */
#include "watcher/inspected_files.h"

#include <algorithm>
#include <string>

#include "common/error.h"
#include "logging/logging.h"

namespace watcher {

std::unique_ptr<inspection::Inspector> NewBackendInspector(std::string_view backend) {
  std::unique_ptr<inspection::Inspector> inspector =
      inspection::NewInspector(kHeaderSize, [name = std::string(backend)](inspection::Request request, int error) {
        logging::Infof("{}: the kernel refused io_uring's {} request ({}); that step of inspecting files goes by "
                       "plain system calls",
                       name, inspection::RequestName(request), common::ErrnoText(error));
      });
  logging::Infof("{}: inspecting written files by {}", backend, inspector->Way());
  return inspector;
}

FileHeader HeaderOf(const inspection::Inspected& file) {
  FileHeader header;
  // The copy is clamped to the array's kHeaderSize bytes, so a larger HeaderSize never runs past
  // Bytes.
  header.Size = std::min(file.HeaderSize, header.Bytes.size());
  std::copy_n(file.Header.begin(), header.Size, header.Bytes.begin());
  return header;
}

}  // namespace watcher
