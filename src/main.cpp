// Entry point of the directory service.
#include <cstdio>
#include <string>
#include <vector>

#include "frame/app/command_line.h"
#include "frame/props/app_props.h"

namespace {

tavix::Status Run(const tavix::app::CommandLine& cmd) {
  tavix::app::ApplyProcs(cmd.procs);
  auto props = tavix::props::InitAppPropsFromFile(cmd.prop);
  if (!props) return tavix::Fail(props.error());
  return tavix::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cmd = tavix::app::ParseCommandLine(args);
  if (cmd && cmd->help) {
    std::fputs(tavix::app::Usage("tavix-directory").c_str(), stdout);
    return 0;
  }
  tavix::Status st = cmd ? Run(*cmd) : tavix::Status(tavix::Fail(cmd.error()));
  if (!st) {
    std::printf("run Directory failed %s\n", st.error().Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}
