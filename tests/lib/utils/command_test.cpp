/*
 * Runs real shell commands and checks the collected output, the error text and which processes
 * survive. Normal ends, a time limit, a stop request and an inherited signal mask are covered in
 * turn. Marker files and process ids show whether anything kept running after RunCommand returned.
 */
#include "lib/utils/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tavix::utils {
namespace TAVIX_TEST_UNIT {

TEST(RunCommand, CollectsBothStreamsAndTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;  // "" for success
  };
  // After -c and the script, sh takes "x" as $0 and the next word as $1, so the last row shows
  // that the semicolon is not parsed.
  std::vector<Case> cases = {
      {{"-c", "echo out; echo err >&2"}, "out\nerr\n", ""},
      {{"-c", "echo bad; exit 4"}, "bad\n", "exit status 4"},
      {{"-c", "kill -TERM $$"}, "", "signal: Terminated"},
      // An argument is one word for the program, never shell text.
      {{"-c", "printf '%s' \"$1\"", "x", "a; echo injected"}, "a; echo injected", ""},
  };
  for (const auto& c : cases) {
    auto outcome = RunCommand({.program = "sh", .args = c.args});
    // Both streams land in one string, in the order the script wrote them.
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(outcome.error ? outcome.error->Text() : "", c.error);
  }
  auto missing = RunCommand({.program = "/nonexistent/tool"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error->Text().find("/nonexistent/tool"), std::string::npos);
}

TEST(RunCommand, KillsTheProgramAndItsChildrenAtTheLimit) {
  testing::TempDir dir("command");
  auto marker = dir / "late";
  auto started = std::chrono::steady_clock::now();
  // The background subshell would create the marker after two seconds, so a kill that reached only
  // the shell would leave it to do so.
  auto outcome = RunCommand({.program = "sh",
                             .args = {"-c", "(sleep 2; touch " + marker.string() + ") & sleep 30"},
                             .timeout = std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->Text(), "killed after the time limit of 0.3s");
  // Together with the time already spent this outlasts the subshell's two seconds, so a missing
  // marker means it was killed and not merely slow.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A stop ends the whole group, a child that ignores SIGTERM too, and reports
// "stopped"; a stop requested before the start runs nothing.
TEST(RunCommand, AStopEndsTheProgramAndEverythingItStarted) {
  testing::TempDir dir("command");
  const auto fifo = dir / "started";
  // Opening a fifo for reading blocks until a writer opens it, so the stop cannot come before both
  // processes exist.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  // Declared before the thread that writes it, so it outlives that thread; it is read only after
  // the join.
  CommandOutcome outcome;
  std::jthread run([&] {
    outcome = RunCommand(
        {.program = "sh",
         .args = {"-c", "(trap '' TERM; sleep 60) & echo $$ $! > " + fifo.string() + "; sleep 60"},
         .stop = stop.get_token(),
         .stop_grace = std::chrono::milliseconds(200)});
  });
  pid_t program = 0, child = 0;
  {
    std::ifstream started(fifo);  // opens once the script writes
    started >> program >> child;
  }
  ASSERT_GT(program, 0);
  ASSERT_GT(child, 0);
  stop.request_stop();
  run.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->Text(), "stopped");
  EXPECT_TRUE(::tavix::testing::ProcessEnded(program));
  // The child is killed with the group, not waited for: it is gone once the
  // kernel has delivered the kill, a moment later under load.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!::tavix::testing::ProcessEnded(child) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(::tavix::testing::ProcessEnded(child));

  const auto marker = dir / "ran";
  auto never =
      RunCommand({.program = "touch", .args = {marker.string()}, .stop = stop.get_token()});
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error->Text(), "stopped");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunCommand, TheProgramGetsDefaultSignalsEvenWhenTheCallerBlocksThem) {
  // A blocked signal stays blocked across fork and exec. If the mask were passed on, the shell's
  // own SIGTERM would stay pending and the run would end at the three-second limit with another
  // error text.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto outcome = RunCommand({.program = "sh",
                             .args = {"-c", "kill -TERM $$; sleep 5"},
                             .timeout = std::chrono::seconds(3)});
  // Restored before the assertions, since a failing ASSERT returns at once and would leave SIGTERM
  // blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->Text(), "signal: Terminated");
}

}  // namespace
}  // namespace tavix::utils
