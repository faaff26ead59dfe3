/*
 * Reads the agent configuration by loading the first YAML document, then filling each section's
 * fields through one shared Decoder. Whatever error that Decoder holds is returned alongside the
 * partly or fully filled Config.
 */
#include "agent/config.h"

#include "yamlfile/yamlfile.h"

namespace agent {

ReadResult ReadConfig(std::string_view path) {
  ReadResult result;
  common::Result<YAML::Node> document = yamlfile::LoadFirstDocument(path);
  // A load failure returns at once, so config keeps every default.
  if (!document) {
    result.error = document.error();
    return result;
  }
  yamlfile::Decoder decode;
  // When the top level is not accepted as a mapping, no section is read, but the decoder's error
  // still reaches the result.
  if (decode.Mapping(*document, "agent.Config")) {
    using yamlfile::Field;
    Config& config = result.config;
    if (const YAML::Node section = Field(*document, "MALWARE_SCANNING"); decode.Mapping(section, "agent.MalwareScanning")) {
      decode.Bool(Field(section, "enable_scan_inotify"), config.MALWARE_SCANNING.EnableScanInotify);
      decode.Bool(Field(section, "optimize_realtime_scan"), config.MALWARE_SCANNING.OptimizeRealtimeScan);
    }
    if (const YAML::Node section = Field(*document, "ERROR_REPORTING"); decode.Mapping(section, "agent.ErrorReporting")) {
      decode.Bool(Field(section, "enable"), config.ERROR_REPORTING.Enable);
    }
    if (const YAML::Node section = Field(*document, "LOGGER"); decode.Mapping(section, "agent.Logger")) {
      decode.Bool(Field(section, "syscall_monitor"), config.LOGGER.SyscallMonitor);
    }
  }
  // Set even after a wrong value, so fields decoded before and after it are kept.
  result.error = decode.Error();
  return result;
}

}  // namespace agent
