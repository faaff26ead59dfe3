// The six path lists of the scanner, cut at zero bytes, written as the
// agent's files, read back and turned into the watch configuration.
#include "fuzz_input.h"
#include "scanner/chain.h"
#include "scanner/scanner_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLogging();
  static constexpr const char* kFiles[] = {"basedirs-list.txt",       "watched/av-internal.txt",
                                           "watched/av-admin.txt",    "ignored/av-internal.txt",
                                           "ignored/av-admin.txt",    "ignored/av-admin-paths.txt"};
  const std::vector<std::string_view> parts = fuzzing::Pieces(fuzzing::Text(data, size), '\0', 6);
  for (size_t i = 0; i < parts.size(); ++i) fuzzing::WriteScratchFile(std::string("processed/") + kFiles[i], parts[i]);

  common::Result<scanner::ScannerConfig> config = scanner::readScannerConfig(fuzzing::ScratchDir() + "/processed");
  if (!config) return 0;
  (void)scanner::FormatScannerConfig(*config);
  common::Result<std::shared_ptr<const watcher::Config>> watch = scanner::prepareWatcherConfig(*config);
  if (!watch) return 0;
  (void)(*watch)->LiteralPrefixes();
  for (const std::string& path : config->watchedAdmin) {
    (void)(*watch)->MatchDirectory(path);
    (void)(*watch)->MatchFile(path);
  }
  return 0;
}
