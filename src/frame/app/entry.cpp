#include "frame/app/entry.h"

#include <signal.h>

#include <cstdio>
#include <vector>

#include "frame/app/allocator.h"
#include "frame/app/command_line.h"

namespace tavix::app {
namespace {

Status RunApp(const CommandLine& cmd, const InitAppFunc& init_app) {
  ApplyProcs(cmd.procs);
  auto made = init_app(cmd.prop);
  if (!made) return Fail(made.error());
  auto& [app, cleanup] = *made;
  Status st = app->Run();
  if (cleanup) cleanup();
  return st;
}

}  // namespace

int RunMain(int argc, char** argv, const InitAppFunc& init_app) {
  SetUpAllocator();
  // A closed reader of standard output and a file-size limit make writes
  // fail with an error the writers report, instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cmd = ParseCommandLine(args);
  if (cmd && cmd->help) {
    std::fputs(Usage("tavix-directory").c_str(), stdout);
    return 0;
  }
  Status st = cmd ? RunApp(*cmd, init_app) : Status(Fail(cmd.error()));
  if (!st) {
    std::printf("run Directory failed %s\n", st.error().Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

}  // namespace tavix::app
