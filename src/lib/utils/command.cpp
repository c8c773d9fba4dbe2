/*
 * Runs a program in its own process group and gathers its output through a pipe. RunCommand first
 * polls that pipe together with a second one that signals a stop request, until output ends, time
 * runs out or a stop arrives. It then waits for the program itself, which may outlive its output,
 * and ends the group if needed. The outcome is decided last, with a stop taking precedence over a
 * timeout, and a timeout over the exit status.
 */
#include "lib/utils/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

extern char** environ;

namespace tavix::utils {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the spawn attributes and file actions, which must stay alive until the spawn call returns;
// copying is barred because the destructor destroys both.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child writes both streams to `out` and reads /dev/null.
  void Prepare(int out) {
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not inherit close-on-exec, so streams 1 and 2 stay open in the
    // program while the pipe's original descriptors close.
    posix_spawn_file_actions_adddup2(&actions_, out, 1);
    posix_spawn_file_actions_adddup2(&actions_, out, 2);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) reach
    // its descendants in that group.
    posix_spawnattr_setpgroup(&attr_, 0);
    // The mask, default signals and group set above take effect only with their flags.
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string WaitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// The wait in the form poll takes: -1 waits without limit, 0 means the deadline has passed. The
// added millisecond makes up for truncation, so 0.4 ms left gives 1 and not a premature 0.
int MillisLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// A pipe that becomes readable once the stop is requested.
class StopSignal {
 public:
  explicit StopSignal(const std::stop_token& stop) {
    // Without a possible stop, or when the pipe cannot be made, fd() stays -1 and RunCommand polls
    // the output alone.
    if (!stop.stop_possible() || pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Runs on the thread that requests the stop, or right here if the stop has already been
    // requested; the non-blocking pipe keeps it from stalling.
    callback_.emplace(stop, [this] { (void)!write(fds_[1], "s", 1); });
  }
  ~StopSignal() {
    // Destroying the callback waits for one running on another thread, so the descriptors must be
    // closed after it, not before.
    callback_.reset();
    if (fds_[0] >= 0) {
      close(fds_[0]);
      close(fds_[1]);
    }
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Ends the group: SIGTERM, then SIGKILL once `grace` has passed with the
// program or anything it started still running. The program is reaped.
void EndGroup(pid_t pid, std::chrono::milliseconds grace, int& status) {
  kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  bool reaped = false;
  for (;;) {
    if (!reaped) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      // A waitpid error other than an interruption also counts as reaped, since there is then no
      // child left to wait for.
      reaped = done == pid || (done < 0 && errno != EINTR);
    }
    // Signal 0 sends nothing and just tests whether the group still has members, so descendants
    // that outlive the program keep the loop going until the deadline.
    if (reaped && kill(-pid, 0) != 0) return;  // the whole group has gone
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid, SIGKILL);
  while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string CommandLine(const Command& command) {
  std::string line = command.program;
  for (const auto& a : command.args) line += " " + a;
  return line;
}

CommandOutcome RunCommand(const Command& command) {
  CommandOutcome outcome;
  if (command.stop.stop_requested()) {
    outcome.error = Error::New("stopped");
    return outcome;
  }
  StopSignal stop_signal(command.stop);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    outcome.error = Error::Newf("pipe: {}", std::strerror(errno));
    return outcome;
  }
  std::vector<std::string> words{command.program};
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change or go away before the spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  setup.Prepare(fds[1]);
  pid_t pid = 0;
  int rc = command.program.find('/') == std::string::npos
               ? posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(),
                              argv.data(), environ)
               : posix_spawn(&pid, command.program.c_str(), setup.actions(), setup.attr(),
                             argv.data(), environ);
  // The parent's copy of the write end must go, or the read below would not see the end of output
  // after the program exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    outcome.error = Error::Newf("fork/exec {}: {}", command.program, std::strerror(rc));
    return outcome;
  }

  std::optional<Clock::time_point> deadline;
  if (command.timeout.count() > 0) deadline = Clock::now() + command.timeout;
  bool timed_out = false;
  bool stopped = false;
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {stop_signal.fd(), POLLIN, 0}};
    int n = poll(p, stop_signal.fd() >= 0 ? 2 : 1, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      break;
    }
    // Checked before the output, so a program that writes without pause cannot delay the stop.
    if (p[1].revents != 0 && stop_signal.fd() >= 0) {
      stopped = true;
      break;
    }
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero arrives once the last holder of the write end has closed it, which may be a descendant
    // and not the program.
    if (got <= 0) break;
    // With a limit of 10 and 8 bytes held, room is 2. Reading continues at room 0, so the program
    // does not block on a full pipe.
    size_t room = command.max_output - std::min(command.max_output, outcome.output.size());
    outcome.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  close(fds[0]);

  // The program closed its output (or ran out of time); it may still run.
  int status = 0;
  for (;;) {
    // Asks the token again because a stop may come after the output has ended, or the stop pipe
    // may not exist.
    if (stopped || command.stop.stop_requested()) {
      stopped = true;
      EndGroup(pid, command.stop_grace, status);
      break;
    }
    if (timed_out) {
      // Kills the whole group at once, without the grace a stop gets, then reaps the program so no
      // zombie stays behind.
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      outcome.error = Error::Newf("wait: {}", std::strerror(errno));
      return outcome;
    }
    // Without a limit MillisLeft gives -1, so this does not fire. Otherwise the next round of the
    // loop does the killing.
    if (MillisLeft(deadline) == 0) {
      timed_out = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (stopped) {
    outcome.error = Error::New("stopped");
  } else if (timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(command.timeout);
    outcome.error = Error::Newf("killed after the time limit of {}s", secs.count());
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome.error = Error::New(WaitText(status));
  }
  return outcome;
}

}  // namespace tavix::utils
