// Readiness reporting of the real binary, started with a real database.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/build/version.h"
#include "support/process.h"
#include "support/running_service.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace tavix::sdnotify {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;
using tavix::testing::ChildProcess;

// Gives each test its own directory and service properties. The binary itself is started by the
// tests, since they differ in the environment they pass to it.
class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    props_ = tavix::testing::WriteServiceProperties(dir_, "ready", "", false);
  }

  // Waits for the marker file to be closed after writing.
  bool WaitForMarker(std::chrono::seconds timeout) {
    std::string marker = (dir_ / "ws" / "started").string();
    int fd = inotify_init1(IN_CLOEXEC);
    // The watch is added before the first look for the marker. In the other order, a marker
    // written between the look and the watch would raise no event. The directory is watched
    // because the marker itself may not exist yet.
    inotify_add_watch(fd, (dir_ / "ws").c_str(), IN_CLOSE_WRITE);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool seen = fs::exists(marker);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The wait is cut into slices of 200 ms, so the deadline is honoured and the marker is
      // looked for again even if no event arrives.
      if (poll(&p, 1, 200) > 0) {
        char buf[4096];
        // Takes the pending events off the queue; otherwise the next poll would return at once and
        // the loop would spin. Their content does not matter, as the existence check below
        // decides.
        ssize_t n = read(fd, buf, sizeof buf);
        (void)n;
      }
      seen = fs::exists(marker);
    }
    close(fd);
    return seen;
  }

  tavix::testing::TempDir tmp_{"ready"};
  const fs::path& dir_ = tmp_.path();
  std::string props_;
};

TEST_F(ReadinessTest, NotifiesTheSocketThenWritesTheMarker) {
  std::string sock_path = (dir_ / "notify.sock").string();
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof(addr.sun_path) - 1);
  // The socket must be bound before the child starts, or the first notification would have nowhere
  // to go.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ChildProcess child({TAVIX_BINARY, "-prop", props_}, {{"NOTIFY_SOCKET", sock_path}});
  auto receive = [&](std::chrono::seconds timeout) -> std::string {
    pollfd p{sock, POLLIN, 0};
    // A timeout yields a visible placeholder instead of blocking, so the comparison that follows
    // fails with a readable value.
    if (poll(&p, 1, static_cast<int>(timeout.count() * 1000)) <= 0) return "<none>";
    char buf[4096];
    // A datagram socket delivers one message per call, so readiness and status arrive separately
    // even if both are already waiting.
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  };
  std::string ready = receive(std::chrono::seconds(60));
  auto ready_at = std::chrono::steady_clock::now();
  ASSERT_EQ(ready, "READY=1\n") << child.output();
  std::string status = receive(std::chrono::seconds(10));
  auto gap = std::chrono::steady_clock::now() - ready_at;
  EXPECT_EQ(status,
            "STATUS={\"controllerStatus\":\"\",\"info\":{},\"isConfigured\":true,"
            "\"version\":\"" +
                std::string(build::VersionName()) + "\"}\n");
  // The status has to trail readiness by about a second. Both times are taken on receipt here,
  // hence the bound a little below 1000 ms.
  EXPECT_GE(gap, std::chrono::milliseconds(900));
  ASSERT_TRUE(WaitForMarker(std::chrono::seconds(10)));
  std::string marker = (dir_ / "ws" / "started").string();
  std::ifstream in(marker);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "1");
  struct stat st {};
  ASSERT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  close(sock);

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.output();
  EXPECT_NE(child.output().find("stopping http server ...done"), std::string::npos);
}

// Started by hand, without a service manager: said once, as information, and
// the marker is written all the same.
TEST_F(ReadinessTest, WithoutSocketSaysSoOnceAndStillWritesTheMarker) {
  ChildProcess child({TAVIX_BINARY, "-prop", props_}, {}, {"NOTIFY_SOCKET"});
  ASSERT_TRUE(WaitForMarker(std::chrono::seconds(60))) << child.output();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.output();
  const std::string& out = child.output();
  const std::string said = "no service manager to notify (NOTIFY_SOCKET unset)";
  auto at = out.find(said);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(said, at + 1), std::string::npos) << out;
  // Both searches run backwards from the message. They meet at the same place only if the nearest
  // level before it is info; with "level=warn" the second search would stop later than the first.
  EXPECT_EQ(out.rfind("level=info", at), out.rfind("level=", at)) << out;
  EXPECT_EQ(out.find("No socket"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavix::sdnotify
