// Running an outside program: its arguments passed one by one (no shell),
// standard output and error collected on one pipe, and a time limit after
// which the program and everything it started are killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::utils {

struct Command {
  // A name without a slash is looked up on the search path ("PATH").
  std::string program;
  std::vector<std::string> args;
  // Zero sets no limit.
  std::chrono::milliseconds timeout{0};
  // Output beyond this is read and dropped.
  size_t max_output = 1 << 20;
  // Once a stop is requested, the program and everything it started get
  // SIGTERM, and SIGKILL when they still run `stop_grace` later; a stop
  // requested before the start runs nothing.
  std::stop_token stop;
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
};

struct CommandOutcome {
  std::string output;  // standard output and error, interleaved as written
  // "exit status N", "signal: N", "killed after the time limit of Ns",
  // "stopped", or the failure to start the program.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Runs the command to its end (standard input reads nothing) and reports how
// it ended. The program gets a process group of its own, the default signal
// dispositions and an empty signal mask.
CommandOutcome RunCommand(const Command& command);

// The program and its arguments joined by blanks, for log lines.
std::string CommandLine(const Command& command);

}  // namespace tavix::utils
