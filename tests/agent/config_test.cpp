/*
 * Checks ReadConfig against files written to a temporary directory, covering defaults, the
 * first-document rule, null and unknown keys, the older truth words, wrong types and syntax and
 * read errors. Wrong types keep only their own key's default while the other keys are still
 * decoded. Each expected error text is compared in full.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

// The flags are, in order: scanning on, realtime scan optimized, error reports enabled, and
// syscall monitor on.
Config Make(bool scan, bool optimize, bool reports, bool syscalls) {
  Config config;
  config.MALWARE_SCANNING = {scan, optimize};
  config.ERROR_REPORTING.Enable = reports;
  config.LOGGER.SyscallMonitor = syscalls;
  return config;
}

TEST(AgentConfig, DefaultsHaveScanningOffAndReportsOn) {
  // By default scanning and the syscall monitor are off and error reports are on.
  EXPECT_EQ(Config{}, Make(false, false, true, false));
  EXPECT_EQ(DefaultConfigPath, "/etc/sysconfig/velmora/velmora-merged.config");
}

TEST(AgentConfig, ReadsTheFirstDocument) {
  const Config defaults;
  // Each case has a name that is printed on failure, the file's content, the expected
  // configuration and the expected error text.
  const struct {
    std::string name;
    std::string file;
    Config config;
    std::string error;  // empty: none
  } cases[] = {
      {"empty file", "", defaults, ""},
      {"comments only", "# nothing here\n", defaults, ""},
      {"document marker only", "---\n", defaults, ""},
      {"unknown keys only", "ANTIVIRUS:\n  enable: true\nversion: 3\n", defaults, ""},
      {"scanning on alone", "MALWARE_SCANNING:\n  enable_scan_inotify: true\n", Make(true, false, true, false), ""},
      {"every key",
       "MALWARE_SCANNING:\n  enable_scan_inotify: true\n  optimize_realtime_scan: true\n"
       "ERROR_REPORTING:\n  enable: false\nLOGGER:\n  syscall_monitor: true\n",
       Make(true, true, false, true), ""},
      {"unknown keys at every level",
       "OTHER: {a: [1, 2]}\nMALWARE_SCANNING:\n  enable_scan_inotify: true\n  extra:\n    enable_scan_inotify: false\n",
       Make(true, false, true, false), ""},
      {"sections set to null keep their defaults", "MALWARE_SCANNING:\nERROR_REPORTING: ~\nLOGGER: null\n", defaults, ""},
      {"keys set to null keep their defaults", "ERROR_REPORTING:\n  enable:\n", defaults, ""},
      {"older truth words", "MALWARE_SCANNING:\n  enable_scan_inotify: yes\n  optimize_realtime_scan: On\n",
       Make(true, true, true, false), ""},
      {"explicit tag", "ERROR_REPORTING:\n  enable: !!bool false\n", Make(false, false, false, false), ""},
      {"later documents are not read, not even a broken one",
       "MALWARE_SCANNING: {enable_scan_inotify: true}\n---\nMALWARE_SCANNING: {optimize_realtime_scan: true}\n---\n[\n",
       Make(true, false, true, false), ""},
      {"keys are case-sensitive", "malware_scanning:\n  enable_scan_inotify: true\n", defaults, ""},
      // A wrong type keeps that key's default; the other keys are still taken.
      {"quoted truth value",
       "MALWARE_SCANNING:\n  enable_scan_inotify: \"true\"\n  optimize_realtime_scan: true\n",
       Make(false, true, true, false), "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `true` into bool"},
      {"number and text for truth values", "MALWARE_SCANNING:\n  enable_scan_inotify: 1\nLOGGER:\n  syscall_monitor: enabled-by-agent\n",
       defaults,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool\n"
       "  line 4: cannot unmarshal !!str `enabled...` into bool"},
      {"section of the wrong kind", "MALWARE_SCANNING: 5\nERROR_REPORTING:\n  enable: false\n",
       Make(false, false, false, false), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into agent.MalwareScanning"},
      {"list for a truth value", "ERROR_REPORTING:\n  enable: [true]\n", defaults,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into bool"},
      {"document that is no mapping", "- MALWARE_SCANNING\n", defaults,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into agent.Config"},
      {"syntax error", "MALWARE_SCANNING:\n  enable_scan_inotify: [true\n", defaults,
       "yaml: line 3: end of sequence flow not found"},
  };
  // Every case gets a fresh directory, so no file from an earlier case is read.
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    dir.Write("velmora-merged.config", c.file);
    ReadResult result = ReadConfig(dir.Sub("velmora-merged.config"));
    // The configuration is checked even when an error is expected, because a wrong type still lets
    // the other keys through.
    EXPECT_EQ(result.config, c.config) << c.name;
    EXPECT_EQ(result.error ? result.error->Message() : "", c.error) << c.name;
  }
}

TEST(AgentConfig, MissingFileGivesDefaultsAndNoError) {
  testing_support::TempDir dir;
  // The file is never written, so the read meets a missing file; that yields the defaults and no
  // error.
  ReadResult result = ReadConfig(dir.Sub("velmora-merged.config"));
  EXPECT_EQ(result.config, Config{});
  EXPECT_FALSE(result.error.has_value());
}

TEST(AgentConfig, UnreadableFileGivesDefaultsAndTheReadError) {
  testing_support::TempDir dir;
  // A directory opens but is no regular file: a failure that root meets too.
  ReadResult result = ReadConfig(dir.Path());
  EXPECT_EQ(result.config, Config{});
  ASSERT_TRUE(result.error.has_value());
  // The read error comes back as it is, with no YAML prefix, because the parser never ran.
  EXPECT_EQ(result.error->Message(), "read " + dir.Path() + ": not a regular file");
  // The error keeps its kind, so callers can test it with common::Is and not just by its text.
  EXPECT_TRUE(common::Is(*result.error, common::ErrNotRegularFile));
}

}  // namespace
}  // namespace agent
