// The command line of the service: -prop <path> and -procs <n>.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/error.h"

namespace tavix::app {

struct CommandLine {
  std::string prop;  // path of app props
  int procs = 0;     // how many procs used; below 1 leaves the default
  bool help = false;
};

// Accepts "-prop path", "-prop=path", "--prop path" and "--prop=path" (and the
// same for procs); "-h", "-help" and "--help" ask for the usage.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The usage text printed for the help flag.
std::string Usage(const std::string& program);

// Limits the CPUs the process runs on to `procs` of the allowed ones; a value
// below 1 leaves the default.
void ApplyProcs(int procs);

}  // namespace tavix::app
