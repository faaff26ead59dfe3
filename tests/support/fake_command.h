// A command factory for tests: records every command it is given and answers
// with what the test scripted for the program. A program with no script fails
// to start as a missing one would with the real factory.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/text.h"

namespace testing_support {

class FakeCommands {
 public:
  // The answer of every later run of program.
  void On(const std::string& program, common::Result<common::CommandOutput> answer) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(program, std::move(answer));
  }
  void OnOutput(const std::string& program, std::string stdoutText) {
    On(program, common::CommandOutput{std::move(stdoutText), {}});
  }
  // A run that exits with status, having written output (to the collected
  // standard output, where merged standard error goes too).
  void OnExit(const std::string& program, int status, std::string output = {}) {
    On(program, common::Fail(common::Error::Of(common::ExitError{status, 0, {std::move(output), {}}})));
  }

  // Valid while this object lives.
  common::CommandFactory Factory() {
    return [this](const common::Command& command) { return Run(command); };
  }

  std::vector<common::Command> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The start error of a program that does not exist, as the real factory gives it.
  static common::Error NotFound(const std::string& program) {
    if (program.find('/') != std::string::npos) return common::PathError("fork/exec", program, ENOENT);
    return common::Wrapf(common::Error(common::ErrExecutableNotFound), "exec: {}: {}", common::Quote(program),
                         common::ErrExecutableNotFound.text);
  }

 private:
  common::Result<common::CommandOutput> Run(const common::Command& command) {
    std::lock_guard lock(mutex_);
    calls_.push_back(command);
    const auto found = answers_.find(command.program);
    if (found == answers_.end()) return common::Fail(NotFound(command.program));
    return found->second;
  }

  mutable std::mutex mutex_;
  std::map<std::string, common::Result<common::CommandOutput>> answers_;
  std::vector<common::Command> calls_;
};

}  // namespace testing_support
