#include "watcher/config.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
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

MatchResult Config::MatchDirectory(std::string_view path) const {
  if (Directory(IgnoredAdmin, path) == MatchResult::Match) return MatchResult::NoMatch;
  if (Directory(IgnoredMalware, path) == MatchResult::Match) return MatchResult::NoMatch;
  const MatchResult admin = Directory(WatchedAdmin, path);
  if (admin == MatchResult::Match) return admin;
  if (Directory(IgnoredInternal, path) == MatchResult::Match) return admin;
  return std::max(admin, Directory(WatchedInternal, path));
}

bool Config::MatchFile(std::string_view path) const {
  if (File(IgnoredAdmin, path)) return false;
  if (File(IgnoredMalware, path)) return false;
  if (File(WatchedAdmin, path)) return true;
  if (File(IgnoredInternal, path)) return false;
  return File(WatchedInternal, path);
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
