/*
 * Reads and writes the watch stamp as decimal Unix seconds with exactly nine digits of fraction,
 * and decides from a read result where a start's first walk begins. ReadWatchStamp accepts only
 * the form that WriteWatchStamp produces. ChangesSinceStamp takes ReadWatchStamp's result, the
 * current time and the downtime limit, and returns a moment together with a log line built by
 * localTime and durationText.
 */
#include "scanner/watch_stamp.h"

#include <time.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/file.h"
#include "utils/trim.h"

namespace scanner {

namespace {

// The most bytes read from a stamp file; a written stamp (at most 19 digits, a point, nine digits
// and a newline) fits well within it.
constexpr size_t kStampLimit = 64;

std::string localTime(common::WallTime when) {
  const std::time_t seconds = common::WallClock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[32];
  // 32 bytes hold the 19 characters of the format plus its terminating NUL.
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return buffer;
}

// "24 h", "90 min", "45 s".
std::string durationText(std::chrono::nanoseconds length) {
  using namespace std::chrono;
  // Picks the largest unit that divides the length exactly: 24 h gives "24 h", 90 min gives "90
  // min", and 90.5 s is cut to "90 s".
  if (length >= hours(1) && length % hours(1) == nanoseconds(0)) {
    return fmt::format("{} h", duration_cast<hours>(length).count());
  }
  if (length >= minutes(1) && length % minutes(1) == nanoseconds(0)) {
    return fmt::format("{} min", duration_cast<minutes>(length).count());
  }
  return fmt::format("{} s", duration_cast<seconds>(length).count());
}

}  // namespace

common::Result<common::WallTime> ReadWatchStamp(std::string_view path) {
  common::Result<std::string> content = common::ReadRegularFile(path, kStampLimit);
  if (!content) return common::Fail(content.error());
  const std::string_view text = utils::TrimSpace(*content);
  const size_t point = text.find('.');
  int64_t seconds = 0;
  uint32_t nanos = 0;
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  const auto [wholeEnd, wholeError] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  const auto [fractionEnd, fractionError] =
      std::from_chars(fraction.data(), fraction.data() + fraction.size(), nanos);
  // Rejects a missing or non-numeric whole part, a negative one (from_chars accepts "-" for the
  // signed type), trailing characters, and any fraction that is not exactly nine digits, so both
  // "12" and "12.5" fail.
  if (whole.empty() || wholeError != std::errc() || wholeEnd != whole.data() + whole.size() || seconds < 0 ||
      fraction.size() != 9 || fractionError != std::errc() || fractionEnd != fraction.data() + fraction.size()) {
    // The message quotes at most 32 characters of the trimmed content.
    return common::Fail(common::Errorf("read {}: not a stamp: {}", path, std::string(text.substr(0, 32))));
  }
  return common::WallTime(std::chrono::duration_cast<common::WallClock::duration>(std::chrono::seconds(seconds) +
                                                                                   std::chrono::nanoseconds(nanos)));
}

common::Status WriteWatchStamp(common::WallTime seen, std::string_view path) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(seen.time_since_epoch()).count();
  // Nanoseconds 1765990800000000005 become "1765990800.000000005\n"; {:09} keeps the leading zeros
  // of the fraction that ReadWatchStamp requires.
  const std::string text = fmt::format("{}.{:09}\n", since / 1'000'000'000, since % 1'000'000'000);
  return common::ReplaceFile(path, text, 0600);
}

ChangesToReport ChangesSinceStamp(const common::Result<common::WallTime>& stamp, common::WallTime now,
                                  std::chrono::nanoseconds maxDowntime) {
  // Without a readable stamp, the walk starts from this start's own moment.
  if (!stamp) {
    return {now, fmt::format("the first walk reports the files changed since this start only: no stamp of the last "
                             "moment watched ({})",
                             stamp.error())};
  }
  // A stamp later than now also falls back to now rather than reporting from the future.
  if (*stamp > now) {
    return {now, fmt::format("the first walk reports the files changed since this start: the last moment watched, "
                             "{}, lies ahead (the clock was set back)",
                             localTime(*stamp))};
  }
  // A gap of exactly maxDowntime is still caught up; only a longer one falls back to now.
  if (now - *stamp > maxDowntime) {
    return {now, fmt::format("the first walk reports the files changed since this start only: the last moment "
                             "watched, {}, is more than {} ago (catch_up.max_downtime); a full scan finds what "
                             "changed meanwhile",
                             localTime(*stamp), durationText(maxDowntime))};
  }
  return {*stamp, fmt::format("the first walk reports the files changed since {}, the last moment watched",
                              localTime(*stamp))};
}

}  // namespace scanner
