// The console's privileged wrapper scripts, run through "sudo" with fixed
// argument vectors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/logger.h"
#include "lib/utils/command.h"

namespace tavix::system {

// Runs the command; a failure is logged at warning level as
// "do_command: <command line> failed, <error> out: <output>".
utils::CommandOutcome DoCommand(const log::LoggerPtr& logger, const utils::Command& command);

// "sudo" with the script `script` of `wrapper_dir` and then `args`.
utils::Command WrapperCommand(std::string_view wrapper_dir, std::string_view script,
                              std::vector<std::string> args, std::chrono::milliseconds timeout);

// DoCommand of WrapperCommand.
utils::CommandOutcome RunWrapper(const log::LoggerPtr& logger, std::string_view wrapper_dir,
                                 std::string_view script, std::vector<std::string> args,
                                 std::chrono::milliseconds timeout);

}  // namespace tavix::system
