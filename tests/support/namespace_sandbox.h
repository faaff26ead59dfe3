// End-to-end tests run the real programs with their real fixed paths inside a
// private mount namespace of the test process, where the system's own
// directories are fresh tmpfs mounts: nothing reaches the host's files.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

namespace testing_support {

// Laid over with an empty tmpfs each. /var/run is a link to /run on Debian, so
// the resident scanner's socket directory lies on the /run mount too.
inline const std::vector<std::string> kSandboxTmpfsDirs = {
    "/etc/sysconfig", "/etc/velmo-realtime-av", "/var/velmora", "/var/lib/velmo-realtime-av", "/run", "/home",
};

// Puts the calling thread (the test's only one) into a new mount namespace
// whose mounts do not propagate back, mounts the tmpfs above, creates the job
// directory, and makes the local syslog unreachable: /dev/log, where it
// resolves, is covered by an empty file, and the other syslog sockets lie
// under /run. A test that wants syslog lines binds a socket at
// kSandboxSyslogSocket. Missing mount points are created on the host, empty;
// nothing else there is touched.
common::Status EnterNamespaceSandbox();

// Where the programs' syslog writer looks after /dev/log.
inline constexpr const char* kSandboxSyslogSocket = "/var/run/syslog";

// Each test (a process of its own under ctest) gets a fresh sandbox; skipped
// unless run as root.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace testing_support
