#include "realtimeav/manager.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace realtimeav {
namespace {

using watcher::API;

struct Host {
  std::string os = "ubuntu";
  bool direct = false, supported = false, broken = false, installed = false, installedByUs = false;
  int removes = 0, installerStarts = 0;

  HostFacts Facts() {
    return HostFacts{
        [this] { return os; },
        [] { return std::string("7"); },
        [] { return common::Result<std::string>("3.10.0"); },
        [this](const std::string&, const std::string&, const std::string&) { return direct; },
        [this](const std::string&, const std::string&, const std::string&) { return supported; },
        [this] { return broken; },
        [this] { return installed; },
        [this] { return installedByUs; },
        [this] {
          ++removes;
          installedByUs = false;
          return common::Status{};
        },
        [this] { ++installerStarts; },
    };
  }
};

TEST(SelectTargetAPI, FirstRuleThatHoldsWins) {
  const struct {
    const char* name;
    bool optimize;
    Host host;
    API wanted;
    std::vector<API> setUp;
  } cases[] = {
      {"optimised back-ends off", false, Host{.direct = true}, API::Inotify, {}},
      {"direct form usable", true, Host{.direct = true, .supported = true}, API::FCAPIDirect, {}},
      {"facility marked broken", true, Host{.supported = true, .broken = true, .installed = true}, API::Inotify, {}},
      {"facility installed", true, Host{.supported = true, .installed = true}, API::FCAPI, {}},
      {"facility missing", true, Host{.supported = true}, API::Inotify, {API::FCAPI}},
      {"unsupported tarnix", true, Host{.os = "tarnix"}, API::Inotify, {}},
      {"any other host", true, Host{.os = "debian"}, API::Fanotify, {}},
      {"no OS name", true, Host{.os = ""}, API::Fanotify, {}},
  };
  for (auto c : cases) {
    TargetAPI target = selectTargetAPI({true, c.optimize}, c.host.Facts());
    EXPECT_EQ(target.wanted, c.wanted) << c.name;
    EXPECT_EQ(target.setUp, c.setUp) << c.name;
  }
}

// Records Start and Stop; Start gives `gives` (the back-end after any fallback).
class FakeScanner : public scanner::StartStopper {
 public:
  common::Result<API> Start(API api) override {
    calls.push_back(std::string("start ") + std::string(watcher::APIName(api)));
    return gives.value_or(api);
  }
  void Stop() override { calls.push_back("stop"); }
  std::optional<API> gives;
  std::vector<std::string> calls;
};

agent::Config Scanning(bool on, bool optimize) {
  agent::Config config;
  config.MALWARE_SCANNING = {on, optimize};
  return config;
}

// Delivers the configurations one by one, then closes the channel.
std::vector<std::string> Manage(FakeScanner& scanner, Host& host, std::vector<agent::Config> configs) {
  common::Chan<agent::Config> channel;
  HostFacts facts = host.Facts();
  std::thread manager([&] { manageScanner(scanner, channel, facts); });
  for (agent::Config& config : configs) EXPECT_EQ(channel.Send(config), common::ChanStatus::Ok);
  channel.Close();
  manager.join();
  return scanner.calls;
}

using Calls = std::vector<std::string>;

TEST(ManageScanner, FollowsTheConfigurations) {
  const struct {
    const char* name;
    std::vector<agent::Config> configs;
    Calls calls;
  } cases[] = {
      {"scanning off throughout", {Scanning(false, false), Scanning(false, false)}, {}},
      {"on, same twice, closed", {Scanning(true, false), Scanning(true, false)}, {"start inotify", "stop"}},
      {"on then off", {Scanning(true, false), Scanning(false, false)}, {"start inotify", "stop"}},
      {"switch back-end", {Scanning(true, false), Scanning(true, true)}, {"start inotify", "stop", "start fanotify", "stop"}},
  };
  for (const auto& c : cases) {
    FakeScanner scanner;
    Host host{.os = "debian"};
    EXPECT_EQ(Manage(scanner, host, c.configs), c.calls) << c.name;
  }
}

// What the daemon's readiness waits for: a configuration counts as acted on
// only once its start (with the first walk) or stop has returned.
TEST(ManageScanner, TellsOfEachConfigurationOnceItHasBeenActedOn) {
  FakeScanner scanner;
  Host host{.os = "debian"};
  common::Chan<agent::Config> channel;
  HostFacts facts = host.Facts();
  std::thread manager([&] { manageScanner(scanner, channel, facts, [&] { scanner.calls.push_back("applied"); }); });
  for (const agent::Config& config : {Scanning(false, false), Scanning(true, false), Scanning(true, false),
                                      Scanning(true, true), Scanning(false, true)}) {
    ASSERT_EQ(channel.Send(config), common::ChanStatus::Ok);
  }
  channel.Close();
  manager.join();
  EXPECT_EQ(scanner.calls, (Calls{"applied", "start inotify", "applied", "applied", "stop", "start fanotify", "applied",
                                  "stop", "applied"}));
}

TEST(ManageScanner, FallenBackScannerIsRestartedAtEveryConfiguration) {
  FakeScanner scanner;
  scanner.gives = API::Inotify;  // asked for fanotify, fell back
  Host host{.os = "debian"};
  EXPECT_EQ(Manage(scanner, host, {Scanning(true, true), Scanning(true, true)}),
            (Calls{"start fanotify", "stop", "start fanotify", "stop"}));
}

TEST(ManageScanner, InstallsFacilityThenSwitchesAndUninstallsWhenDisabled) {
  // The installer finishes between the second and the third configuration;
  // the host's answers depend only on how many configurations asked so far.
  FakeScanner scanner;
  Host host{.supported = true};
  int asked = 0;
  HostFacts facts = host.Facts();
  facts.osName = [&] {
    ++asked;
    return host.os;
  };
  facts.installed = [&] { return asked >= 3; };
  facts.installedByUs = [&] { return asked >= 3 && host.removes == 0; };
  common::Chan<agent::Config> channel;
  std::thread manager([&] { manageScanner(scanner, channel, facts); });
  for (const agent::Config& config : {Scanning(true, true), Scanning(true, true), Scanning(true, true),
                                      Scanning(true, false)}) {
    ASSERT_EQ(channel.Send(config), common::ChanStatus::Ok);
  }
  channel.Close();
  manager.join();
  EXPECT_EQ(host.installerStarts, 2);  // at each configuration that found the tool missing
  EXPECT_EQ(host.removes, 1);
  EXPECT_EQ(scanner.calls, (Calls{"start inotify", "stop", "start fcapi", "stop", "start inotify", "stop"}));
}

TEST(ManageScannerDeathTest, FailedStartEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the manager runs in a thread of its own
  struct Failing : FakeScanner {
    common::Result<API> Start(API) override { return common::Fail(common::Error::New("no watches")); }
  };
  EXPECT_EXIT(
      {
        Failing scanner;
        Host host;
        (void)Manage(scanner, host, {Scanning(true, false)});
      },
      ::testing::ExitedWithCode(1), "failed to start realtime scanner: no watches");
}

}  // namespace
}  // namespace realtimeav
