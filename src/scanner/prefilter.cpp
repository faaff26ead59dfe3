#include "scanner/prefilter.h"

#include <sys/stat.h>

#include <re2/re2.h>
#include <re2/set.h>

#include "common/fd.h"
#include "logging/logging.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace scanner {
namespace {

// The verdict is whether any expression matches, so all of them run in one
// pass of an RE2::Set: about ten times faster than trying them one by one on a
// header that none matches.
const RE2::Set& HeaderRegex() {
  static const RE2::Set* compiled = [] {
    auto* set = new RE2::Set(RE2::Quiet, RE2::UNANCHORED);
    for (const std::string& text : HeaderRegexTexts()) {
      std::string error;
      if (set->Add(text, &error) < 0) logging::Fatalf("failed to compile header expression {}: {}", text, error);
    }
    if (!set->Compile()) logging::Fatalf("failed to compile the header expressions");
    return set;
  }();
  return *compiled;
}

}  // namespace

const std::vector<std::string>& HeaderRegexTexts() {
  // PHP takes its opening tag in any case, and the short echo tag "<?=" is
  // always on; a CGI script's interpreter may live in /bin as well as /usr.
  static const std::vector<std::string> texts = {
      R"((?i:<\?php)\s+|<\?=)",
      R"(!/(usr/(local|bin|sbin)|bin)/)",
      R"(\b(str_rot13|eval|assert|base64_encode|array_\w+|array_values|extract|base64_decode|move_uploaded_file|die|copy|fopen|fwrite|fputs|file_put_contents|phpinfo|shell_exec|passthru|popen|system|exec|wget|curl|call_user_func|chmod|chdir|mkdir|rmdir|whoami|uname|unzip|gunzip|grep|more|umask|telnet|ssh|ftp|which|mkmode|logname|edit_file|search_text|find_text|php_eval|download_file|ftp_file_down|ftp_file_up|ftp_brute|mail_file|mysql|mysql_dump|mysql_query|db_query|file_get_contents|preg_replace|preg_replace_callback|.sort|str_replace|create_function))",
      R"(\s*(/\*[^*]*\*/)?\s*\()",
      R"(xterm\s+-display)",
      R"(\(\s*\)\s*\t*\{.*;\s*\}\s*;)",
      R"(file://\w)",
      R"(gopher://\w)",
      R"(sftp://\w)",
      R"(ftp://\w)",
      R"(/etc/\w+)",
      R"(nginx\.conf)",
      R"(cron\w+\.sh)",
      R"(socket\(\w+\s*,\s*PF_INET\s*,\s*SOCK_STREAM)",
      R"(\.fromCharCode)",
  };
  return texts;
}

bool MatchesHeader(std::string_view header) {
  // An empty file, or one that could not be read, is no script.
  return !header.empty() && HeaderRegex().Match(header, nullptr);
}

Prefilter::Prefilter(const std::vector<std::string>& basedirs) {
  ignoredPaths_.reserve(basedirs.size());
  for (const std::string& dir : basedirs) ignoredPaths_.push_back(utils::AddPathSeparatorAtEndIfNone(dir));
  HeaderRegex();  // compile at start-up, not on the first event
}

bool Prefilter::shouldApplyPreFiltering(std::string_view path) const {
  for (const std::string& prefix : ignoredPaths_) {
    if (path.starts_with(prefix)) return false;
  }
  return true;
}

bool Prefilter::Match(const watcher::FileEvent& event) const {
  if (!shouldApplyPreFiltering(event.Path)) return true;
  if (event.Header) return MatchesHeader(event.Header->View());
  // Non-blocking and without a controlling terminal: a FIFO or device put in
  // the file's place must not stall the event task. Only regular files are read.
  const common::Fd file(utils::OpenForInspection(event.Path));
  if (!file) return false;
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return MatchesHeader(watcher::ReadHeader(file.Get()).View());
}

}  // namespace scanner
