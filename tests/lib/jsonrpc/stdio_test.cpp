#include "lib/jsonrpc/stdio.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "support/build_paths.h"

extern char** environ;

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

// The substitute user platform as a child answering over two pipes.
class StdioPeer {
 public:
  StdioPeer() {
    int to_child[2], from_child[2];
    EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::string bin = std::string(TAVIX_TEST_BIN_DIR) + "/user_platform_main";
    char* argv[] = {bin.data(), const_cast<char*>("--stdio"), const_cast<char*>("1"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = from_child[0];
    out_ = to_child[1];
  }
  ~StdioPeer() {
    ::close(out_);  // the child ends at the end of its input
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(in_);
  }
  int in() const { return in_; }
  int out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

TEST(Stdio, ChildProcessAnswersOverPipes) {
  StdioPeer peer;
  auto client = DialIO(Context::Background(), peer.in(), peer.out());
  ASSERT_TRUE(client) << client.error().Text();
  nlohmann::json user;
  auto s = (*client)->CallWithTimeOut(
      [&](std::string_view raw) {
        user = nlohmann::json::parse(raw);
        return Ok();
      },
      "user_getUserInfoByUniqueId", std::vector<Value>{"admin"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(user["first_name"], "Console");
  auto missing = (*client)->CallWithTimeOut(nullptr, "user_noSuchThing", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorCode(missing.error()), -32601);
  (*client)->Close();
}

// A peer that has gone (its end of the pipe closed) fails the call; the
// write must not raise SIGPIPE, which would end this process.
TEST(Stdio, APeerThatWentAwayFailsTheCall) {
  int to_peer[2], from_peer[2];
  ASSERT_EQ(::pipe2(to_peer, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_peer, O_CLOEXEC), 0);
  ::close(to_peer[0]);
  auto client = DialIO(Context::Background(), from_peer[0], to_peer[1]);
  ASSERT_TRUE(client) << client.error().Text();
  auto s = (*client)->CallWithTimeOut(nullptr, "user_ping", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "write /dev/stdout: Broken pipe");
  (*client)->Close();
  ::close(to_peer[1]);
  ::close(from_peer[0]);
  ::close(from_peer[1]);
}

TEST(Stdio, StreamForm) {
  auto conn = NewStdioConn(0, 1);
  EXPECT_EQ(conn->RemoteAddr(), "/dev/stdin");
  EXPECT_EQ(conn->SetWriteDeadline(std::chrono::steady_clock::now()).error().Text(),
            "set stdio: deadline not supported");
  EXPECT_TRUE(conn->Close());
  auto n = conn->Read(nullptr, 0);  // a closed stream reads as its end
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace tavix::jsonrpc
