#include "http/system/wrapper_command.h"

#include <utility>

namespace tavix::system {

utils::CommandOutcome DoCommand(const log::LoggerPtr& logger, const utils::Command& command) {
  auto outcome = utils::RunCommand(command);
  if (!outcome.ok()) {
    logger->Warnf("do_command: {} failed, {} out: {}", utils::CommandLine(command), *outcome.error,
                  outcome.output);
  }
  return outcome;
}

utils::Command WrapperCommand(std::string_view wrapper_dir, std::string_view script,
                              std::vector<std::string> args, std::chrono::milliseconds timeout) {
  utils::Command command;
  command.program = "sudo";
  std::string dir(wrapper_dir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  command.args.push_back(dir + "/" + std::string(script));
  for (auto& a : args) command.args.push_back(std::move(a));
  command.timeout = timeout;
  return command;
}

utils::CommandOutcome RunWrapper(const log::LoggerPtr& logger, std::string_view wrapper_dir,
                                 std::string_view script, std::vector<std::string> args,
                                 std::chrono::milliseconds timeout) {
  return DoCommand(logger, WrapperCommand(wrapper_dir, script, std::move(args), timeout));
}

}  // namespace tavix::system
