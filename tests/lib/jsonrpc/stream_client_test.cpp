// Many callers sharing one stream client while its connection ends: a peer
// that hangs up, and the client closing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/errors.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;
using ::tavix::testing::PlatformHook;

constexpr int kCallers = 32;

class ManyCallersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.AddUser({{"unique_id", "u1"}});
    PlatformHook silent;
    silent.kind = PlatformHook::Kind::kSilence;
    silent.times = kCallers;
    platform.AddHook("user_getUserInfoByUniqueId", silent);
    platform.ListenUnix(path);
    auto c = DialContext(Context::Background(), path, LogOptions{});
    ASSERT_TRUE(c) << c.error().Text();
    client = *c;
  }

  // Calls from kCallers threads at once, each with `timeout`.
  std::vector<Status> CallAll(seconds timeout) {
    std::vector<Status> results(kCallers, Ok());
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        auto [ctx, cancel] = Context::Background().WithTimeout(timeout);
        results[i] = client->CallContext(ctx, nullptr, "user_getUserInfoByUniqueId",
                                         std::vector<Value>{"u1"});
        cancel();
      });
    }
    for (auto& t : threads) t.join();
    return results;
  }

  ::tavix::testing::TempDir dir{"rpc-many"};
  std::string path = (dir / "qrv.sock").string();
  ::tavix::testing::SubstituteUserPlatform platform;
  ClientPtr client;
};

// Every caller waiting when the peer hangs up fails with the read error at
// once; the callers that come next share one new connection.
TEST_F(ManyCallersTest, PeerHangingUpFailsEveryWaiterAndTheNextCallersDialOnce) {
  std::vector<Status> waiting;
  std::thread first([&] { waiting = CallAll(seconds(20)); });
  ASSERT_TRUE(platform.WaitForCalls(kCallers));
  auto start = std::chrono::steady_clock::now();
  platform.StopUnix();
  first.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  for (const auto& s : waiting) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "EOF");
  }
  platform.ListenUnix(path);
  ::testing::internal::CaptureStdout();
  auto next = CallAll(seconds(10));
  ::testing::internal::GetCapturedStdout();
  for (const auto& s : next) EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(platform.UnixConnectionsAccepted(), 2u);
}

// Close ends every call waiting on a silent peer at once, and no call made
// after it is written.
TEST_F(ManyCallersTest, CloseEndsEveryWaitingCall) {
  std::vector<Status> waiting;
  std::thread first([&] { waiting = CallAll(seconds(20)); });
  ASSERT_TRUE(platform.WaitForCalls(kCallers));
  auto start = std::chrono::steady_clock::now();
  client->Close();
  first.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  for (const auto& s : waiting) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrClientQuit())) << s.error().Text();
  }
  for (const auto& s : CallAll(seconds(5))) EXPECT_TRUE(s.error().Is(ErrClientQuit()));
  EXPECT_EQ(platform.CallCount(), static_cast<size_t>(kCallers));
}

}  // namespace
}  // namespace tavix::jsonrpc
