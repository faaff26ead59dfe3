// Watches the agent configuration file and hands every new configuration to
// its receiver.
//
// The daemon's entry, in this order:
//   1. first thing in main, before any thread starts:
//        common::BlockSignals({SIGHUP, SIGINT, SIGTERM});
//      (Run forwards SIGHUP from a signal descriptor, which sees the signal
//      only while every thread blocks it);
//   2. agent::ConfigMonitor monitor = agent::NewConfigMonitor(
//          agent::DefaultConfigPath, agent::DefaultCheckPeriod,
//          common::Chan<agent::Config>(), common::Chan<common::Error>());
//   3. one task runs monitor.Run(done); others receive from monitor.Errors()
//      and monitor.Values() until each is closed; closing done stops Run.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "common/channel.h"
#include "common/error.h"

namespace agent {

inline constexpr std::chrono::nanoseconds DefaultCheckPeriod = std::chrono::seconds(30);

class ConfigMonitor {
 public:
  // period must be positive. values and errors should be unbuffered: a
  // configuration is handed over only when its receiver takes it.
  ConfigMonitor(std::string path, std::chrono::nanoseconds period, common::Chan<Config> values,
                common::Chan<common::Error> errors);

  // Each configuration read, in order. Closed when Run ends.
  common::Chan<Config> Values() const { return values_; }
  // Each failure to read the file, in order: "failed to read Velmora config: "
  // and the cause. Closed when Run ends.
  common::Chan<common::Error> Errors() const { return errors_; }

  // Asks for a check now, as SIGHUP does; never waits. A check already asked
  // for and not yet made stands for this one.
  void Reload() const;

  // Told, on Run's task, of each check that SIGHUP or Reload asked for:
  // begun as it starts; ended once it is over, with how many configurations
  // the receiver has taken so far (the check's own among them when the file
  // had changed). Set before Run.
  struct AskedChecks {
    std::function<void()> begun;
    std::function<void(uint64_t taken)> ended;
  };
  void ObserveAskedChecks(AskedChecks observer) { askedChecks_ = std::move(observer); }

  // Told, on Run's task, of each configuration just before it is offered:
  // with the read's failure (the cause alone) when it is the defaults (or
  // what was decoded before a wrong value) of a first read that failed,
  // without one otherwise. Set before Run.
  using OfferObserver = std::function<void(const std::optional<common::Error>& readFailure)>;
  void ObserveOffers(OfferObserver observer) { offerObserver_ = std::move(observer); }

  // Reads the file and offers the configuration at once (the defaults when the
  // file is missing), then checks the file every period and on each SIGHUP or
  // Reload, and offers the configuration again whenever the file's
  // modification time has moved past the one last seen (which starts before
  // any real time, so an unchanged file is offered once more at the first
  // check). A failed read sends its error and is retried only after the next
  // change; a file that cannot be stat'ed is skipped at that check. When
  // SIGHUP cannot be watched, that error is sent first and the periodic
  // checks go on. Returns soon after done is closed, even while a send waits
  // for its receiver, and then closes Errors and Values. Run once.
  void Run(common::Chan<common::Unit> done);

 private:
  // False when done was closed first.
  bool Offer(Config config, const common::Chan<common::Unit>& done,
             const std::optional<common::Error>& readFailure = std::nullopt);
  bool Report(common::Error err, const common::Chan<common::Unit>& done) const;
  // One check of the file's modification time against seen, with a read and
  // an offer when it moved forward; false when done was closed first.
  bool Check(std::optional<timespec>& seen, const common::Chan<common::Unit>& done);

  std::string path_;
  std::chrono::nanoseconds period_;
  common::Chan<Config> values_;
  common::Chan<common::Error> errors_;
  common::Chan<int> checkNow_;  // signal numbers, room for one: SIGHUP and Reload
  AskedChecks askedChecks_;
  OfferObserver offerObserver_;
  uint64_t taken_ = 0;  // configurations the receiver took; Run's own
};

// The monitor of the file at path (DefaultConfigPath in the daemon), checked
// every period (DefaultCheckPeriod in the daemon).
ConfigMonitor NewConfigMonitor(std::string_view path, std::chrono::nanoseconds period, common::Chan<Config> values,
                               common::Chan<common::Error> errors);

}  // namespace agent
