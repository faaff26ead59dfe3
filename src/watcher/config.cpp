#include "watcher/config.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>

namespace watcher {
namespace {

using patterns::MatchResult;

MatchResult Directory(const patterns::MatcherPtr& matcher, std::string_view path) {
  return matcher ? matcher->MatchDirectory(path) : MatchResult::NoMatch;
}

bool File(const patterns::MatcherPtr& matcher, std::string_view path) {
  return matcher && matcher->MatchFile(path);
}

// The concrete type of a matcher as the source names it, "<nil>" for none.
std::string TypeName(const patterns::Matcher* matcher) {
  if (matcher == nullptr) return "<nil>";
  const char* mangled = typeid(*matcher).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

// The matchers are pure, so they are asked in the order that settles the
// common case soonest: a path no watch list wants is no match whatever the
// ignore lists say, and most paths are such. The answers are those of the
// precedence in the header.
MatchResult Config::MatchDirectory(std::string_view path) const {
  const MatchResult admin = Directory(WatchedAdmin, path);
  std::optional<MatchResult> internal;
  if (admin == MatchResult::NoMatch) {
    internal = Directory(WatchedInternal, path);
    if (*internal == MatchResult::NoMatch) return MatchResult::NoMatch;
  }
  if (Directory(IgnoredAdmin, path) == MatchResult::Match) return MatchResult::NoMatch;
  if (Directory(IgnoredMalware, path) == MatchResult::Match) return MatchResult::NoMatch;
  if (admin == MatchResult::Match) return admin;
  if (Directory(IgnoredInternal, path) == MatchResult::Match) return admin;
  return std::max(admin, internal ? *internal : Directory(WatchedInternal, path));
}

bool Config::MatchFile(std::string_view path) const {
  const FileRule rule = RuleForFile(path);
  return rule == FileRule::WatchedByAdmin || rule == FileRule::WatchedInternal;
}

Config::FileRule Config::RuleForFile(std::string_view path) const {
  const bool admin = File(WatchedAdmin, path);
  if (!admin && !File(WatchedInternal, path)) return FileRule::NotWatched;
  if (File(IgnoredAdmin, path)) return FileRule::IgnoredByAdmin;
  if (File(IgnoredMalware, path)) return FileRule::IgnoredAsMalware;
  if (admin) return FileRule::WatchedByAdmin;
  return File(IgnoredInternal, path) ? FileRule::IgnoredInternal : FileRule::WatchedInternal;
}

common::Result<std::vector<std::string>> Config::LiteralPrefixes() const {
  std::vector<std::string> prefixes;
  for (const patterns::MatcherPtr* matcher : {&WatchedAdmin, &WatchedInternal}) {
    const auto* storage = dynamic_cast<const patterns::Storage*>(matcher->get());
    if (storage == nullptr) {
      return common::Fail(common::Errorf("failed to assert to pattern storage, got {}", TypeName(matcher->get())));
    }
    for (std::string& prefix : storage->LiteralPrefixes()) prefixes.push_back(std::move(prefix));
  }
  return prefixes;
}

}  // namespace watcher
