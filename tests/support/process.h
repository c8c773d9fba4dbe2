// Child processes for tests: run a command to completion, or start one and
// talk to it (read its output, send it signals, wait for it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavix::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string output;  // standard output and error together
};

// Runs argv[0] (looked up in PATH) with the arguments and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& extra_env = {});

// Whether the process has ended (gone, or a zombie nobody has reaped yet)
// within `timeout`: a killed process takes a moment to go.
bool ProcessEnded(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A TCP port on 127.0.0.1 that was free a moment ago, chosen below the
// kernel's range for outgoing connections.
int FreeLoopbackPort();

// Starts a watchdog for a server a test harness runs: a shell in a session of
// its own that waits until this process is gone, then runs `script` (shell
// commands; "$1".. are `args`) to end the server and remove its files. A line
// written to the returned pipe (closed on exec) ends the watchdog without
// running the script. The forked copy of this process turns into the shell at
// once, so no copy of the test program (with its threads gone) runs on or
// exits through the sanitizers' end-of-program checks. -1 when it cannot start.
int StartWatchdog(const std::string& script, const std::vector<std::string>& args);

class ChildProcess {
 public:
  // Starts the program; standard output and error go to one pipe, unless
  // `separate_stderr`, in which case standard error is left alone.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extra_env = {},
               const std::vector<std::string>& unset_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Reads output until `needle` has appeared or the time is up; true if seen.
  bool WaitForOutput(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end (killing it after the timeout) and returns
  // its exit code, or -1 when a signal ended it.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything read so far.
  const std::string& output() const { return output_; }

 private:
  void ReadAvailable(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace tavix::testing
