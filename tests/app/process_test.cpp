// The real binary against a real database: one instance per workspace, and a
// process that outlives a closed standard output and a file-size limit.
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/running_service.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;
using tavix::testing::ChildProcess;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { props_ = tavix::testing::WriteServiceProperties(dir_, "proc", "", true); }

  // Waits (bounded) for the readiness marker, written one second after start.
  bool AwaitMarker(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(dir_ / "ws" / "started")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Starts the binary with its standard output and error on a pipe whose
  // reading end is closed at once, or kept open (read into `output`) with a
  // file-size limit of `fsize` bytes.
  pid_t StartRaw(bool close_reader, rlim_t fsize, int* reader) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      if (fsize > 0) {
        struct rlimit r {
          fsize, fsize
        };
        ::setrlimit(RLIMIT_FSIZE, &r);
      }
      ::execl(TAVIX_BINARY, TAVIX_BINARY, "-prop", props_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(p[1]);
    if (close_reader) {
      ::close(p[0]);
      *reader = -1;
    } else {
      *reader = p[0];
    }
    return pid;
  }

  // SIGTERM, then the exit status (-1 when a signal ended it).
  static int Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  static std::string Drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  tavix::testing::TempDir tmp_{"proc"};
  const fs::path& dir_ = tmp_.path();
  std::string props_;
};

TEST_F(ProcessTest, SecondInstanceOnOneWorkspaceIsRefused) {
  ChildProcess first({TAVIX_BINARY, "-prop", props_}, {}, {"NOTIFY_SOCKET"});
  ASSERT_TRUE(AwaitMarker()) << first.output();
  const std::string vault_before =
      tavix::testing::ReadFile((dir_ / "ws/tavix-directory.vlt").string());
  ChildProcess second({TAVIX_BINARY, "-prop", props_}, {}, {"NOTIFY_SOCKET"});
  EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 1) << second.output();
  EXPECT_NE(second.output().find("another instance is running on the workspace"), std::string::npos)
      << second.output();
  EXPECT_EQ(tavix::testing::ReadFile((dir_ / "ws/tavix-directory.vlt").string()), vault_before);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.output();
}

// A workspace lock that cannot even be opened is not another instance.
TEST_F(ProcessTest, UnopenableWorkspaceLockIsNotAnotherInstance) {
  fs::remove_all(dir_ / "ws");
  auto r = tavix::testing::RunCommand({TAVIX_BINARY, "-prop", props_});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("lock workspace " + (dir_ / "ws").string() + " failed: open "),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("another instance"), std::string::npos) << r.output;
}

TEST_F(ProcessTest, ClosedStandardOutputDoesNotEndTheProcess) {
  int reader = -1;
  pid_t pid = StartRaw(true, 0, &reader);
  ASSERT_TRUE(AwaitMarker());
  // Still alive after writing its start-up lines into the closed pipe.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(Stop(pid), 0);
}

TEST_F(ProcessTest, FileSizeLimitBecomesAWriteError) {
  int reader = -1;
  pid_t pid = StartRaw(false, 1024, &reader);
  ASSERT_TRUE(AwaitMarker());
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(Stop(pid), 0);
  std::string out = Drain(reader);
  ::close(reader);
  EXPECT_NE(out.find("File too large"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavix::app
