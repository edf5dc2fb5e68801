#pragma once
// Runs a host command: argument vector, no shell, PATH lookup, standard output captured,
// standard error discarded, optional time limit after which the child's process group is
// killed and reaped.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ui/common/errors.hpp"

namespace lumivane {

// A command that had not ended within its time limit; it has been killed and reaped.
class CommandTimeout : public Failure {
 public:
  using Failure::Failure;
};

struct CommandResult {
  int exit_status = 0;  // exit code, or 128 + signal number when killed by a signal
  std::string output;
};

// Fails with NetworkError (the operating system's message) when the command cannot be
// started, and with CommandTimeout when it has not ended within `limit`.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace lumivane
