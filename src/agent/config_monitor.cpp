#include "agent/config_monitor.h"

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <utility>

#include "common/signals.h"

namespace agent {
namespace {

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

common::Error ReadFailure(common::Error cause) { return common::Wrap(std::move(cause), "failed to read Velmora config"); }

}  // namespace

ConfigMonitor::ConfigMonitor(std::string path, std::chrono::nanoseconds period, common::Chan<Config> values,
                             common::Chan<common::Error> errors)
    : path_(std::move(path)), period_(period), values_(std::move(values)), errors_(std::move(errors)), checkNow_(1) {}

ConfigMonitor NewConfigMonitor(std::string_view path, std::chrono::nanoseconds period, common::Chan<Config> values,
                               common::Chan<common::Error> errors) {
  return ConfigMonitor(std::string(path), period, std::move(values), std::move(errors));
}

void ConfigMonitor::Reload() const {
  int hangup = SIGHUP;
  common::Select().Send(checkNow_, hangup, [](bool) {}).Default([] {}).Wait();
}

bool ConfigMonitor::Offer(Config config, const common::Chan<common::Unit>& done,
                          const std::optional<common::Error>& readFailure) {
  // Told first: whatever the receiver does with the configuration may ask
  // where it came from.
  if (offerObserver_) offerObserver_(readFailure);
  if (!common::SendUnless(done, values_, config)) return false;
  ++taken_;
  return true;
}

// Waits for the receiver like Offer: the receiver drains errors until they are
// closed, and a stop must not wait for one that has gone.
bool ConfigMonitor::Report(common::Error err, const common::Chan<common::Unit>& done) const {
  return common::SendUnless(done, errors_, err);
}

bool ConfigMonitor::Check(std::optional<timespec>& seen, const common::Chan<common::Unit>& done) {
  struct stat status {};
  // A file that is missing now keeps the configuration last delivered in force.
  if (::stat(path_.c_str(), &status) != 0) return true;
  if (seen && !Later(status.st_mtim, *seen)) return true;
  seen = status.st_mtim;
  ReadResult read = ReadConfig(path_);
  if (read.error) return Report(ReadFailure(std::move(*read.error)), done);
  return Offer(std::move(read.config), done);
}

void ConfigMonitor::Run(common::Chan<common::Unit> done) {
  // Destroyed in reverse order: the SIGHUP forwarder stops first, then errors
  // and last values are closed.
  common::CloseOnExit<Config> closeValues(values_);
  common::CloseOnExit<common::Error> closeErrors(errors_);
  common::Result<std::unique_ptr<common::SignalNotifier>> hangups =
      common::SignalNotifier::Start({SIGHUP}, checkNow_);
  // Without SIGHUP the periodic checks still follow the file.
  if (!hangups && !Report(common::Wrap(hangups.error(), "failed to watch for SIGHUP"), done)) return;

  ReadResult first = ReadConfig(path_);
  // The first result is delivered even after a failure: the defaults, or what
  // was decoded before a wrong value.
  if (first.error && !Report(ReadFailure(*first.error), done)) return;
  if (!Offer(std::move(first.config), done, first.error)) return;

  // Not set by the first read: an unchanged file is delivered once more at
  // the first check.
  std::optional<timespec> seen;
  for (;;) {
    // A fresh timer each pass: a SIGHUP restarts the count.
    common::Timer timer(period_);
    bool stop = false;
    bool asked = false;
    common::Select()
        .Recv(done, [&](std::optional<common::Unit>) { stop = true; })
        .Recv(checkNow_, [&](std::optional<int>) { asked = true; })
        .OnTimer(timer, [] {})
        .Wait();
    if (stop) return;
    if (asked && askedChecks_.begun) askedChecks_.begun();
    if (!Check(seen, done)) return;
    if (asked && askedChecks_.ended) askedChecks_.ended(taken_);
  }
}

}  // namespace agent
