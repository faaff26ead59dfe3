/*
 * Tests ReadConfig, which reads a YAML file into a ReadResult holding the Config, an optional
 * error, the unknown keys found and the reporting settings, and FormatConfig, which prints a
 * Config in a source-like form. Each case writes its file into a fresh TempDir and compares the
 * whole result with an expected Config built from the defaults. The cases show the failure rules.
 * A missing file gives the defaults and no error. A value of the wrong type or a syntax error
 * leaves every field at its default. An invalid duration keeps what was taken before it.
 */
#include "config/config.h"

#include <unistd.h>

#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// The defaults with the changes a case makes.
Config With(void (*change)(Config&)) {
  // Starting from a default-constructed Config means an expected value differs from the defaults
  // only where the lambda writes.
  Config config;
  change(config);
  return config;
}

// FormatConfig prints durations as nanosecond counts, so 60s appears as 60000000000 and 3h (10800
// s) as 10800000000000.
TEST(DaemonConfig, DefaultsAndTheirSourceLikeForm) {
  const Config defaults;
  EXPECT_EQ(defaults.ScanRoot, "/");
  EXPECT_EQ(defaults.Cleanup.Frequency, 60s);
  EXPECT_EQ(defaults.Cleanup.AgeCutoff, 600s);
  EXPECT_EQ(defaults.Statistics.ReportPeriod, 3h);
  EXPECT_EQ(defaults.Statistics.PathsSamplingRate, 2000);
  EXPECT_EQ(defaults.Statistics.PathsSamplingMax, 50000);
  EXPECT_EQ(defaults.CatchUp.MaxDowntime, 24h);
  EXPECT_EQ(defaults.Metrics.Textfile, "");  // no metrics file
  EXPECT_EQ(FormatConfig(defaults),
            "config.Config{ScanRoot:\"/\", Cleanup:config.Cleanup{Frequency:60000000000, AgeCutoff:600000000000}, "
            "Statistics:config.Statistics{ReportPeriod:10800000000000, PathsSamplingRate:2000, "
            "PathsSamplingMax:50000}, CatchUp:config.CatchUp{MaxDowntime:86400000000000}, "
            "Metrics:config.Metrics{Textfile:\"\"}}");
  EXPECT_EQ(ConfigPath, "/etc/velmo-realtime-av/config.yaml");
}

TEST(DaemonConfig, SourceLikeFormQuotesTheScanRoot) {
  Config config;
  // The scan root goes through quoting, so its embedded quote and newline must appear escaped in
  // the formatted text.
  config.ScanRoot = "/srv/\"web\"\n";
  EXPECT_TRUE(FormatConfig(config).starts_with(R"(config.Config{ScanRoot:"/srv/\"web\"\n", Cleanup:)"))
      << FormatConfig(config);
}

TEST(DaemonConfig, ReadsAndConvertsTheFile) {
  const Config defaults;
  // The table shows which values are refused without an error. A zero or negative frequency, a
  // zero age cutoff, a non-positive report period or longest downtime, and a zero sampling max or
  // negative rate all keep their defaults. A negative age cutoff is taken. Empty or null scan
  // roots also keep the default. Hexadecimal numbers are accepted, and only the first YAML
  // document is read.
  const struct {
    std::string name;
    std::string file;
    Config config;
    std::string error;  // empty: none
  } cases[] = {
      {"empty file", "", defaults, ""},
      {"cleanup with nothing under it", "cleanup:\n", defaults, ""},
      {"unknown keys", "scan-root: /srv\nextra: {scan_root: /x}\ncleanup:\n  other: 5\n", defaults, ""},
      {"every key",
       "scan_root: /home\ncleanup:\n  frequency: 30\n  age_cutoff: 120\n"
       "statistics:\n  report_period: 6\n  paths_sampling_rate: 10\n  paths_sampling_max: 100\n",
       With([](Config& c) {
         // Bare numbers are read as seconds for the cleanup values and as hours for the report
         // period, so 30 gives 30s and 6 gives 6h.
         c.ScanRoot = "/home";
         // The aggregate order is {Frequency, AgeCutoff}.
         c.Cleanup = {30s, 120s};
         // The aggregate order is {ReportPeriod, PathsSamplingRate, PathsSamplingMax}.
         c.Statistics = {6h, 10, 100};
       }),
       ""},
      {"empty scan root", "scan_root: \"\"\n", defaults, ""},
      {"null scan root", "scan_root:\n", defaults, ""},
      {"frequency 0", "cleanup:\n  frequency: 0\n", defaults, ""},
      {"frequency -5", "cleanup:\n  frequency: -5\n", defaults, ""},
      {"age cutoff 0", "cleanup:\n  age_cutoff: 0\n", defaults, ""},
      {"negative age cutoff is taken", "cleanup:\n  age_cutoff: -1\n", With([](Config& c) { c.Cleanup.AgeCutoff = -1s; }),
       ""},
      {"seconds beyond the range", "cleanup:\n  frequency: 9223372036854775807\n  age_cutoff: -9223372036854775807\n",
       With([](Config& c) {
         // A seconds count whose nanosecond value overflows is clamped to the extreme nanoseconds
         // value instead of wrapping. For example, 9223372036854775807 s times 1e9 is far past
         // INT64_MAX.
         c.Cleanup.Frequency = std::chrono::nanoseconds::max();
         c.Cleanup.AgeCutoff = std::chrono::nanoseconds::min();
       }),
       ""},
      {"report period of whole hours, quoted", "statistics:\n  report_period: \"12\"\n",
       With([](Config& c) { c.Statistics.ReportPeriod = 12h; }), ""},
      {"report period 90m", "statistics:\n  report_period: 90m\n",
       With([](Config& c) { c.Statistics.ReportPeriod = 90min; }), ""},
      {"report period 1h30m", "statistics:\n  report_period: 1h30m\n",
       With([](Config& c) { c.Statistics.ReportPeriod = 90min; }), ""},
      {"report period 45s", "statistics:\n  report_period: 45s\n",
       With([](Config& c) { c.Statistics.ReportPeriod = 45s; }), ""},
      {"report period 0", "statistics:\n  report_period: 0\n", defaults, ""},
      {"report period -2", "statistics:\n  report_period: -2\n", defaults, ""},
      {"report period -1h", "statistics:\n  report_period: -1h\n", defaults, ""},
      {"hours beyond the range", "statistics:\n  report_period: 99999999999999999999\n",
       With([](Config& c) { c.Statistics.ReportPeriod = std::chrono::nanoseconds::max(); }), ""},
      {"longest downtime of whole hours", "catch_up:\n  max_downtime: 72\n",
       With([](Config& c) { c.CatchUp.MaxDowntime = 72h; }), ""},
      {"longest downtime 30m", "catch_up:\n  max_downtime: 30m\n",
       With([](Config& c) { c.CatchUp.MaxDowntime = 30min; }), ""},
      {"longest downtime 0", "catch_up:\n  max_downtime: 0\n", defaults, ""},
      {"longest downtime soon", "statistics:\n  paths_sampling_rate: 10\ncatch_up:\n  max_downtime: soon\n",
       With([](Config& c) { c.Statistics.PathsSamplingRate = 10; }), R"(time: invalid duration "soon")"},
      {"sampling max 0 and rate -1", "statistics:\n  paths_sampling_max: 0\n  paths_sampling_rate: -1\n", defaults, ""},
      {"hexadecimal number", "statistics:\n  paths_sampling_rate: 0x10\n",
       With([](Config& c) { c.Statistics.PathsSamplingRate = 16; }), ""},
      {"only the first document", "scan_root: /first\n---\nscan_root: /second\n",
       With([](Config& c) { c.ScanRoot = "/first"; }), ""},
      // An invalid duration text ends the taking: what comes before it is
      // taken, the report period and the sampling values keep their defaults.
      {"report period soon",
       "scan_root: /srv\ncleanup:\n  frequency: 30\nstatistics:\n  report_period: soon\n  paths_sampling_rate: 10\n",
       With([](Config& c) {
         // Frequency is taken although the failing value sits in a later section. A wrong-type
         // value, by contrast, leaves the whole Config at its defaults.
         c.ScanRoot = "/srv";
         c.Cleanup.Frequency = 30s;
       }),
       R"(time: invalid duration "soon")"},
      {"report period without unit", "statistics:\n  report_period: 1.5\n", defaults,
       R"(time: missing unit in duration "1.5")"},
      // A value of the wrong type changes nothing at all.
      {"text for a number", "scan_root: /srv\ncleanup:\n  frequency: soon\n", defaults,
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `soon` into int"},
      {"quoted number", "statistics:\n  paths_sampling_max: \"100\"\n", defaults,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `100` into int"},
      {"fraction for a number", "cleanup:\n  frequency: 1.5\n", defaults,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into int"},
      {"number beyond 64 bits", "cleanup:\n  frequency: 18446744073709551616\n", defaults,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1844674...` into int"},
      {"mapping for a text", "scan_root: {a: b}\n", defaults,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"scalar for a section", "statistics: 5\n", defaults,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into config.Statistics"},
      {"document that is no mapping", "just text\n", defaults,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into config.Config"},
      {"syntax error", "scan_root: /srv\ncleanup: {frequency: 30\n", defaults,
       "yaml: line 3: end of map flow not found"},
  };
  // Each case gets its own directory, so no file from an earlier case can be read.
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    dir.Write("config.yaml", c.file);
    ReadResult result = ReadConfig(dir.Sub("config.yaml"));
    EXPECT_EQ(result.config, c.config) << c.name << ": " << FormatConfig(result.config);
    // An absent error is compared as an empty message, matching the empty error text in the table.
    EXPECT_EQ(result.error ? result.error->Message() : "", c.error) << c.name;
  }
}

// A misspelt setting or section is told by its line, not silently ignored;
// what is inside an unknown section is not looked at.
TEST(DaemonConfig, UnknownKeysAreToldByLine) {
  testing_support::TempDir dir;
  dir.Write("config.yaml",
            "scan-root: /srv\n"
            "statistics:\n  report_period: 6\n  paths_samplng_rate: 10\n"
            "extra: {scan_root: /x}\n"
            "cleanup:\n  frequency: 30\n");
  ReadResult result = ReadConfig(dir.Sub("config.yaml"));
  // Unknown keys are reported beside the result, not raised as an error.
  EXPECT_FALSE(result.error.has_value());
  // A known key beside a misspelt sibling in the same section is still taken.
  EXPECT_EQ(result.config.Statistics.ReportPeriod, 6h);
  // Keys are listed in file order with their line. "extra" is listed once; the scan_root nested
  // inside it is not, and it does not change the Config.
  EXPECT_EQ(result.unknownKeys, (std::vector<std::string>{"line 1: unknown key \"scan-root\"",
                                                          "line 4: unknown key \"paths_samplng_rate\"",
                                                          "line 5: unknown key \"extra\""}));
  // Reading the example file through the same path means every key the example shows must be one
  // ReadConfig knows.
  dir.Write("example.yaml", testing_support::TempDir::Read(EXAMPLE_CONFIG));
  EXPECT_EQ(ReadConfig(dir.Sub("example.yaml")).unknownKeys, std::vector<std::string>{});
}

// A bad name is refused with the key named, leaves the metrics off and
// takes every other value.
TEST(DaemonConfig, MetricsTextfile) {
  testing_support::TempDir dir;
  // The file creates the collector directory, giving both an existing file and an existing
  // directory to name.
  dir.Write("collector/existing.prom", "");
  // The symlink checks that a link to a directory is refused just like the directory it points to.
  ASSERT_EQ(::symlink(dir.Sub("collector").c_str(), dir.Sub("link").c_str()), 0);
  const std::string collector = "/var/lib/node_exporter/textfile_collector/velmo_realtime_av.prom";
  // Every refusal message names the key, quotes the path and states that metrics stay off.
  const auto refused = [](const std::string& path, const std::string& why) {
    return "metrics.textfile: \"" + path + "\" " + why + "; no metrics are written";
  };
  const struct {
    std::string name;
    // This is raw YAML text, so "\"\"" is an empty string and a double-quoted "\\0" becomes a NUL
    // byte.
    std::string value;  // under metrics: textfile:
    std::string textfile;
    std::string error;  // empty: none
  } cases[] = {
      {"absent", "", "", ""},
      {"empty", "\"\"", "", ""},
      {"in a directory still to be made", collector, collector, ""},
      {"over an existing file", dir.Sub("collector/existing.prom"), dir.Sub("collector/existing.prom"), ""},
      {"relative", "velmo_realtime_av.prom", "", refused("velmo_realtime_av.prom", "is not an absolute path")},
      {"relative to here", "./velmo.prom", "", refused("./velmo.prom", "is not an absolute path")},
      {"the collector's directory", "/var/lib/node_exporter/textfile_collector/", "",
       refused("/var/lib/node_exporter/textfile_collector/", "names a directory")},
      {"a parent", "/var/lib/..", "", refused("/var/lib/..", "names a directory")},
      {"an existing directory", dir.Sub("collector"), "", refused(dir.Sub("collector"), "is a directory")},
      {"a link to a directory", dir.Sub("link"), "", refused(dir.Sub("link"), "is a directory")},
      {"a NUL byte", "\"/x\\0.prom\"", "", refused("/x\\x00.prom", "holds a NUL byte")},
  };
  for (const auto& c : cases) {
    // scan_root and catch_up sit on both sides of the metrics section, so each case also checks
    // that a refused textfile still lets the other keys be taken. max_downtime 2 means 2h.
    dir.Write("config.yaml", "scan_root: /srv\nmetrics:\n  textfile: " + c.value + "\ncatch_up:\n  max_downtime: 2\n");
    const ReadResult result = ReadConfig(dir.Sub("config.yaml"));
    EXPECT_EQ(result.config.Metrics.Textfile, c.textfile) << c.name;
    EXPECT_EQ(result.error ? result.error->Message() : "", c.error) << c.name;
    EXPECT_EQ(result.config.ScanRoot, "/srv") << c.name;
    EXPECT_EQ(result.config.CatchUp.MaxDowntime, 2h) << c.name;
    // The cases show that the directory need not exist yet. A trailing slash or a final ".." is
    // refused as naming a directory from the text alone. An existing directory is refused only
    // after looking at the filesystem.
    EXPECT_EQ(result.unknownKeys, std::vector<std::string>{}) << c.name;
  }

  // A value of the wrong type changes nothing at all, as for every key.
  const struct {
    std::string file;
    std::string error;
  } wrongTypes[] = {
      {"scan_root: /srv\nmetrics:\n  textfile: [/x.prom]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
      {"scan_root: /srv\nmetrics: /x.prom\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `/x.prom` into config.Metrics"},
  };
  for (const auto& c : wrongTypes) {
    dir.Write("config.yaml", c.file);
    const ReadResult result = ReadConfig(dir.Sub("config.yaml"));
    // Even the valid scan_root before the bad value is dropped, so the result equals a default
    // Config.
    EXPECT_EQ(result.config, Config{}) << c.file;
    EXPECT_EQ(result.error ? result.error->Message() : "", c.error) << c.file;
  }
}

// Every key of the installed example is shown at its default.
TEST(DaemonConfig, TheExampleFileGivesTheDefaults) {
  // A lookup that finds nothing keeps the real environment from overriding the reporting settings.
  const EnvLookup none = [](const std::string&) { return std::optional<std::string>(); };
  const ReadResult result = ReadConfig(EXAMPLE_CONFIG, none);
  EXPECT_EQ(result.error ? result.error->Message() : "", "");
  EXPECT_EQ(result.config, Config{}) << FormatConfig(result.config);
  // The example's reporting keys must also match the Reporting defaults.
  EXPECT_EQ(result.reporting, Reporting{});
}

TEST(DaemonConfig, MissingFileGivesDefaultsAndNoError) {
  testing_support::TempDir dir;
  // The file is never written, so it does not exist.
  ReadResult result = ReadConfig(dir.Sub("config.yaml"));
  EXPECT_EQ(result.config, Config{});
  EXPECT_FALSE(result.error.has_value());
}

TEST(DaemonConfig, UnreadableFileGivesDefaultsAndTheReadError) {
  testing_support::TempDir dir;
  // The directory itself is passed as the file, giving a read error worded "read <path>: not a
  // regular file".
  ReadResult result = ReadConfig(dir.Path());
  EXPECT_EQ(result.config, Config{});
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->Message(), "read " + dir.Path() + ": not a regular file");
}

// Reporting values come from the file and are then overridden by non-empty environment values. An
// empty environment value or an empty file value keeps what was there before.
TEST(ReportingSettings, FromTheFileThenTheEnvironment) {
  const std::string file =
      "correlation_url: https://corr.example.test\nerror_report_dsn: https://0123456789abcdef0123456789abcdef@err.example.test/42\n"
      "registration_file: /srv/registration.json\n";
  const Reporting fromFile{"https://corr.example.test", "https://0123456789abcdef0123456789abcdef@err.example.test/42",
                           "/srv/registration.json"};
  const std::map<std::string, std::string> overrides = {
      {"VELMO_CORRELATION_URL", "http://127.0.0.1:8080"},
      {"VELMO_ERROR_REPORT_DSN", ""},  // empty: not taken
      {"VELMO_REGISTRATION_FILE", "/tmp/r.json"},
  };
  const EnvLookup none = [](const std::string&) { return std::optional<std::string>(); };
  // Returning nullopt for an unset name keeps "unset" distinct from the empty value given for the
  // DSN.
  const EnvLookup some = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = overrides.find(name);
    if (found == overrides.end()) return std::nullopt;
    return found->second;
  };
  const struct {
    std::string name;
    std::string file;
    EnvLookup env;
    Reporting expected;
  } cases[] = {
      {"defaults", "", none, Reporting{}},
      {"file", file, none, fromFile},
      {"empty values keep the defaults", "correlation_url: \"\"\nregistration_file:\n", none, Reporting{}},
      {"environment wins", file, some,
       Reporting{"http://127.0.0.1:8080", fromFile.ErrorReportDSN, "/tmp/r.json"}},
      {"environment over a bad file", "correlation_url: [1]\n", some,
       Reporting{"http://127.0.0.1:8080", "", "/tmp/r.json"}},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    dir.Write("config.yaml", c.file);
    const ReadResult result = ReadConfig(dir.Sub("config.yaml"), c.env);
    EXPECT_EQ(result.reporting, c.expected) << c.name;
    // Reporting keys live outside Config, so every case leaves the Config at its defaults.
    EXPECT_EQ(result.config, Config{}) << c.name;
  }
  EXPECT_EQ(Reporting{}.CorrelationURL, "https://correlation.velmora.com");
  EXPECT_EQ(Reporting{}.ErrorReportDSN, "");
}

}  // namespace
}  // namespace config
