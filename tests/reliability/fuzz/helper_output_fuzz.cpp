// The facility helper tool's output as the command-driven file change watcher
// reads it from the tool's pipe: a stamp line, then one changed path a line
// after its first ":". The paths sent are those of the lines, and output
// that brought a new stamp brings nothing new when read a second time.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/fd.h"
#include "fuzz_input.h"
#include "patterns/matchers.h"
#include "utils/lines.h"
#include "utils/numbers.h"
#include "watcher/filechange_watcher.h"

namespace {

// The stamp the watcher passed to the fetch that printed the output.
constexpr int64_t kStampPassed = 100;
// What a pipe takes before its writer waits (Linux's default): the most
// output a target's input gives, above the line limit.
constexpr size_t kPipeCapacity = 64 * 1024;

// The output's lines without their "\n" or "\r\n"; a last line without "\n" counts too.
std::vector<std::string_view> Lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// Runs parse over output handed through a pipe, as the tool's would be, and
// gives its result with the paths it sent. The output fits in the pipe.
common::Result<bool> Parse(watcher::FileChangeWatcher& watcher, std::string_view output,
                           std::vector<std::string>& paths) {
  common::Result<common::Pipe> pipe = common::MakePipe();
  if (!pipe) std::abort();
  for (std::string_view rest = output; !rest.empty();) {
    const ssize_t n = ::write(pipe->write.Get(), rest.data(), rest.size());
    if (n <= 0) std::abort();
    rest.remove_prefix(static_cast<size_t>(n));
  }
  pipe->write.Reset();
  // Room for a path a line: parse never waits for a taker.
  common::Chan<std::string> sent(static_cast<size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  common::Result<bool> fresh = watcher.parse(std::move(pipe->read), sent);
  sent.Close();
  while (std::optional<std::string> path = sent.Recv()) paths.push_back(std::move(*path));
  return fresh;
}

// What parse should give for output: nothing new, a new stamp (then the
// paths of the lines after the first), or a failure (a first line that is not
// two fields split by one "," with a number second).
struct Expected {
  bool fails = false;
  bool fresh = false;
  std::vector<std::string> paths;
};

Expected Expect(std::string_view output) {
  Expected expected;
  const std::vector<std::string_view> lines = Lines(output);
  if (lines.empty()) return expected;
  const std::string_view first = lines[0];
  const size_t comma = first.find(',');
  common::Result<int64_t> stamp = common::Fail(common::Error::New("no stamp"));
  if (comma != std::string_view::npos && first.find(',', comma + 1) == std::string_view::npos) {
    stamp = utils::ParseInt(first.substr(comma + 1));
  }
  if (!stamp) {
    expected.fails = true;
    return expected;
  }
  if (*stamp == 0 || *stamp == kStampPassed) return expected;
  expected.fresh = true;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon != std::string_view::npos) expected.paths.emplace_back(lines[i].substr(colon + 1));
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLogging();
  if (size > kPipeCapacity) return 0;
  static const auto matcher = std::make_shared<patterns::GlobTreeMatcher>();
  std::unique_ptr<watcher::FileChangeWatcher> watcher = watcher::NewFileChangeWatcher(
      matcher, {[](watcher::FileChangeWatcher::Settings& settings) { settings.timestamp = kStampPassed; }});
  const std::string_view output = fuzzing::Text(data, size);
  std::vector<std::string> paths;
  common::Result<bool> fresh = Parse(*watcher, output, paths);
  if (!fresh) (void)fresh.error().Message();
  // A line longer than the line limit fails wherever it is; the generated
  // inputs stay below it.
  if (output.size() > utils::MaxLineLength) return 0;

  const Expected expected = Expect(output);
  if (expected.fails != !fresh || (fresh && *fresh != expected.fresh) || paths != expected.paths) std::abort();
  if (fresh && *fresh) {
    std::vector<std::string> again;
    common::Result<bool> repeated = Parse(*watcher, output, again);
    if (!repeated || *repeated || !again.empty()) std::abort();
  }
  return 0;
}
