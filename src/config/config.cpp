#include "config/config.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/text.h"
#include "config/duration.h"
#include "yamlfile/yamlfile.h"

namespace config {
namespace {

using std::chrono::nanoseconds;

// The file's own shape, before its values are checked and converted.
struct FileValues {
  std::string scanRoot;
  int64_t frequency = 0;
  int64_t ageCutoff = 0;
  std::string reportPeriod;
  int64_t pathsSamplingRate = 0;
  int64_t pathsSamplingMax = 0;
  std::string maxDowntime;
  std::string metricsTextfile;
  std::string correlationURL;
  std::string errorReportDSN;
  std::string registrationFile;
};

std::optional<common::Error> DecodeFile(const YAML::Node& document, FileValues& values,
                                        std::vector<std::string>& unknownKeys) {
  yamlfile::Decoder decode;
  auto Field = [&decode](const YAML::Node& mapping, std::string_view key) { return decode.Field(mapping, key); };
  if (decode.Mapping(document, "config.Config")) {
    decode.String(Field(document, "scan_root"), values.scanRoot);
    decode.String(Field(document, "correlation_url"), values.correlationURL);
    decode.String(Field(document, "error_report_dsn"), values.errorReportDSN);
    decode.String(Field(document, "registration_file"), values.registrationFile);
    if (const YAML::Node cleanup = Field(document, "cleanup"); decode.Mapping(cleanup, "config.Cleanup")) {
      decode.Int(Field(cleanup, "frequency"), values.frequency);
      decode.Int(Field(cleanup, "age_cutoff"), values.ageCutoff);
    }
    if (const YAML::Node statistics = Field(document, "statistics"); decode.Mapping(statistics, "config.Statistics")) {
      decode.String(Field(statistics, "report_period"), values.reportPeriod);
      decode.Int(Field(statistics, "paths_sampling_rate"), values.pathsSamplingRate);
      decode.Int(Field(statistics, "paths_sampling_max"), values.pathsSamplingMax);
    }
    if (const YAML::Node catchUp = Field(document, "catch_up"); decode.Mapping(catchUp, "config.CatchUp")) {
      decode.String(Field(catchUp, "max_downtime"), values.maxDowntime);
    }
    if (const YAML::Node metrics = Field(document, "metrics"); decode.Mapping(metrics, "config.Metrics")) {
      decode.String(Field(metrics, "textfile"), values.metricsTextfile);
    }
  }
  unknownKeys = decode.UnknownKeys();
  return decode.Error();
}

// count units, or the longest duration of count's sign when that does not fit:
// a period or age that large means "never" either way, and must not wrap round.
nanoseconds Saturating(int64_t count, nanoseconds unit) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  if (count > max / unit.count()) return nanoseconds(max);
  if (count < min / unit.count()) return nanoseconds(min);
  return nanoseconds(count * unit.count());
}

// A whole decimal number with an optional sign; numbers beyond the range are
// clamped to it. nullopt for any other text.
std::optional<int64_t> WholeNumber(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  // from_chars takes a "-" but not a "+".
  const std::string_view number = text.front() == '+' ? digits : text;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return value;
}

void SetWhenNotEmpty(std::string& setting, const std::string& value) {
  if (!value.empty()) setting = value;
}

void ApplyReporting(const FileValues& values, Reporting& reporting) {
  SetWhenNotEmpty(reporting.CorrelationURL, values.correlationURL);
  SetWhenNotEmpty(reporting.ErrorReportDSN, values.errorReportDSN);
  SetWhenNotEmpty(reporting.RegistrationFile, values.registrationFile);
}

void ApplyEnvironment(const EnvLookup& env, Reporting& reporting) {
  const struct {
    const char* name;
    std::string& setting;
  } variables[] = {
      {"VELMO_CORRELATION_URL", reporting.CorrelationURL},
      {"VELMO_ERROR_REPORT_DSN", reporting.ErrorReportDSN},
      {"VELMO_REGISTRATION_FILE", reporting.RegistrationFile},
  };
  for (const auto& variable : variables) {
    if (std::optional<std::string> value = env(variable.name)) SetWhenNotEmpty(variable.setting, *value);
  }
}

// A whole number of hours, or a duration text.
common::Result<nanoseconds> HoursOrDuration(std::string_view text) {
  if (std::optional<int64_t> hours = WholeNumber(text)) return Saturating(*hours, std::chrono::hours(1));
  return ParseDuration(text);
}

// Sets a positive duration from its text, when there is one.
std::optional<common::Error> ApplyDuration(const std::string& text, nanoseconds& setting) {
  if (text.empty()) return std::nullopt;
  common::Result<nanoseconds> parsed = HoursOrDuration(text);
  if (!parsed) return parsed.error();
  if (*parsed > nanoseconds(0)) setting = *parsed;
  return std::nullopt;
}

// The metrics file's name, when there is one. Relative to the daemon's
// working directory it would land in no place the operator chose, and a
// directory cannot be replaced by a file: either is refused here, in the
// operator's terms, rather than as a failed write later.
std::optional<common::Error> ApplyTextfile(const std::string& path, std::string& setting) {
  if (path.empty()) return std::nullopt;
  auto refused = [&](std::string_view why) {
    return common::Errorf("metrics.textfile: {} {}; no metrics are written", common::Quote(path), why);
  };
  if (path.front() != '/') return refused("is not an absolute path");
  if (path.find('\0') != std::string::npos) return refused("holds a NUL byte");
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return refused("names a directory");
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return refused("is a directory");
  setting = path;
  return std::nullopt;
}

// Takes the checked values in the file's order; an invalid duration ends the
// taking, leaving it and the values after it at what config held.
std::optional<common::Error> Apply(const FileValues& values, Config& config) {
  if (!values.scanRoot.empty()) config.ScanRoot = values.scanRoot;
  // The cleaner needs a positive period.
  if (values.frequency > 0) config.Cleanup.Frequency = Saturating(values.frequency, std::chrono::seconds(1));
  if (values.ageCutoff != 0) config.Cleanup.AgeCutoff = Saturating(values.ageCutoff, std::chrono::seconds(1));
  if (auto err = ApplyDuration(values.reportPeriod, config.Statistics.ReportPeriod)) return err;
  if (values.pathsSamplingRate > 0) config.Statistics.PathsSamplingRate = values.pathsSamplingRate;
  if (values.pathsSamplingMax > 0) config.Statistics.PathsSamplingMax = values.pathsSamplingMax;
  if (auto err = ApplyDuration(values.maxDowntime, config.CatchUp.MaxDowntime)) return err;
  return ApplyTextfile(values.metricsTextfile, config.Metrics.Textfile);
}

}  // namespace

std::optional<std::string> SystemEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ReadResult ReadConfig(std::string_view path, const EnvLookup& env) {
  ReadResult result;
  common::Result<YAML::Node> document = yamlfile::LoadFirstDocument(path);
  if (!document) {
    result.error = document.error();
  } else {
    FileValues values;
    // A value of the wrong type changes nothing at all.
    result.error = DecodeFile(*document, values, result.unknownKeys);
    if (!result.error) {
      ApplyReporting(values, result.reporting);
      result.error = Apply(values, result.config);
    }
  }
  ApplyEnvironment(env, result.reporting);
  return result;
}

std::string FormatConfig(const Config& config) {
  return fmt::format(
      "config.Config{{ScanRoot:{}, Cleanup:config.Cleanup{{Frequency:{}, AgeCutoff:{}}}, "
      "Statistics:config.Statistics{{ReportPeriod:{}, PathsSamplingRate:{}, PathsSamplingMax:{}}}, "
      "CatchUp:config.CatchUp{{MaxDowntime:{}}}, Metrics:config.Metrics{{Textfile:{}}}}}",
      common::Quote(config.ScanRoot), config.Cleanup.Frequency.count(), config.Cleanup.AgeCutoff.count(),
      config.Statistics.ReportPeriod.count(), config.Statistics.PathsSamplingRate,
      config.Statistics.PathsSamplingMax, config.CatchUp.MaxDowntime.count(), common::Quote(config.Metrics.Textfile));
}

}  // namespace config
