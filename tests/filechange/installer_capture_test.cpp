// Error reports switched on: a process of its own, since reports cannot be
// switched off again.
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "filechange/userspace.h"
#include "logging/capture.h"
#include "support/fake_command.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace filechange {
namespace {

class RecordedReports {
 public:
  // Each call makes a new Recorder holding a raw pointer back to this object, so every delivery
  // appends to the same list.
  std::unique_ptr<logging::Delivery> Delivery() { return std::make_unique<Recorder>(this); }
  std::vector<logging::ErrorReport> Events() {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so the caller reads it while deliveries may go on.
    return events_;
  }

 private:
  class Recorder : public logging::Delivery {
   public:
    explicit Recorder(RecordedReports* reports) : reports_(reports) {}
    // The delay is ignored. Deliver and Events share mutex_, so the list is never read mid-append.
    void Deliver(const logging::ErrorReport& event, std::chrono::milliseconds) override {
      std::lock_guard lock(reports_->mutex_);
      reports_->events_.push_back(event);
    }

   private:
    RecordedReports* reports_;
  };
  std::mutex mutex_;
  std::vector<logging::ErrorReport> events_;
};

TEST(RunFileChangeInstallationService, ReportsAFailedStartAndAPanic) {
  RecordedReports reports;
  logging::Init("test", logging::SystemTags{}, reports.Delivery());
  logging::EnableCapture();
  testing_support::LogRecorder log;
  testing_support::TempDir dir;
  testing_support::FakeCommands commands;
  commands.OnExit("service", 1);
  Host host;
  // This systemctl path is never created, so control goes through the faked "service" command,
  // which exits 1.
  host.services = service::Tools{dir.Sub("no-systemctl"), commands.Factory()};

  runFileChangeInstallationService(host);
  host.services.run = [](const common::Command&) -> common::Result<common::CommandOutput> {
    throw std::runtime_error("service control broke");
  };
  runFileChangeInstallationService(host);

  // The exit failure comes first as a plain report, then the thrown exception as a panic.
  const std::vector<logging::ErrorReport> events = reports.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "exit status 1");
  EXPECT_FALSE(events[0].panic);
  EXPECT_EQ(events[1].message, "service control broke");
  EXPECT_TRUE(events[1].panic);
}

}  // namespace
}  // namespace filechange
