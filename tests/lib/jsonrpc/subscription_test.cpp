// Subscriptions between two clients over a connected socket pair: one serves
// "nft_subscribe", the other subscribes.
#include "lib/jsonrpc/subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/service.h"
#include "lib/jsonrpc/subscription_queue.h"
#include "test_streams.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;

// A client over one end of the pair; it cannot dial again.
ClientPtr ClientOver(std::shared_ptr<Conn> conn) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  DialFunc dial = [conn, first](const Context&) -> Result<std::shared_ptr<ServerCodec>> {
    if (!first->exchange(false)) return Fail("dial: the pair is gone");
    return NewCodec(conn);
  };
  auto c = NewClient(Context::Background(), std::move(dial));
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// A client whose calls wait until released; the rest is never used.
class HeldClient : public JsonRpcClient {
 public:
  Status CallContext(const Context&, const ResultSink&, std::string_view method,
                     const Args&) override {
    std::unique_lock lock(mu_);
    calls_.push_back(std::string(method));
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return Ok();
  }
  // Waits until a call has come in; false when none came within 10 s.
  bool AwaitCall() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return !calls_.empty(); });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Status CallRaw(const Context&, const ResultSink&, std::string_view,
                 const std::optional<std::string>&) override {
    return Fail("unused");
  }
  Status BatchCallContext(const Context&, std::vector<BatchElem>&) override {
    return Fail("unused");
  }
  Status Notify(const Context&, std::string_view, const Args&) override { return Fail("unused"); }
  Result<std::shared_ptr<ClientSubscription>> Subscribe(const Context&, std::string_view,
                                                        std::shared_ptr<ValueSink>,
                                                        const Args&) override {
    return Fail("unused");
  }
  Status RegisterName(std::string_view, std::string_view, const std::vector<MethodDesc>&) override {
    return Fail("unused");
  }
  void Close() override {}
  bool IsHTTP() const override { return false; }
  const JsonRpcLogger& Log() const override { return log_; }

 private:
  JsonRpcLogger log_{LogOptions{}};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
  bool released_ = false;           // guarded by mu_
};

// The connection's end (which the client reaches holding its lock) must not
// wait for an Unsubscribe whose call to the peer is still under way: that
// call may need the same lock.
TEST(ClientSubscriptionEnd, ALaterEndDoesNotWaitForAnUnsubscribeUnderWay) {
  auto client = std::make_shared<HeldClient>();
  auto sub = std::make_shared<ClientSubscription>(client, "nft",
                                                  std::make_shared<SubscriptionQueue<int>>());
  sub->SetSubID("0x1");
  std::thread caller([sub] { sub->Unsubscribe(); });
  ASSERT_TRUE(client->AwaitCall());
  std::promise<void> ended;
  std::thread closer([sub, &ended] {
    sub->QuitWithError(ErrClientQuit(), false);
    ended.set_value();
  });
  EXPECT_EQ(ended.get_future().wait_for(seconds(10)), std::future_status::ready);
  client->Release();
  caller.join();
  closer.join();
  EXPECT_EQ(client->Calls(), std::vector<std::string>{"nft_unsubscribe"});
  EXPECT_TRUE(sub->Err().Wait().closed);
}

// The serving side: "ticks" sends `count` values ("values" sends them as
// texts), then waits for its subscription to end and records how.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = testing::SocketPair();
    server = ClientOver(a);
    client = ClientOver(b);
    std::function<Result<SubscriptionPtr>(const Context&, int)> ticks =
        [this](const Context& ctx, int count) { return Produce(ctx, count, false); };
    std::function<Result<SubscriptionPtr>(const Context&, int)> texts =
        [this](const Context& ctx, int count) { return Produce(ctx, count, true); };
    ASSERT_TRUE(server->RegisterName("nft", "tickService",
                                     {Method("Ticks", ticks), Method("Texts", texts)}));
  }
  void TearDown() override {
    client->Close();
    server->Close();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu);
      threads = std::move(producers);
    }
    for (auto& t : threads) t.join();
  }

  Result<SubscriptionPtr> Produce(const Context& ctx, int count, bool as_text) {
    auto notifier = NotifierFromContext(ctx);
    auto sub = notifier->CreateSubscription();
    std::lock_guard lock(mu);
    producers.emplace_back([this, notifier, sub, count, as_text] {
      for (int i = 0; i < count; ++i) {
        Status s = as_text ? notifier->Notify(sub->Id(), std::to_string(i))
                           : notifier->Notify(sub->Id(), i);
        if (!s) break;
      }
      auto first = sub->Err().WaitUntil(std::chrono::steady_clock::now() + seconds(30));
      std::lock_guard lock(mu);
      server_end = first;
      ended.Fire();
    });
    return sub;
  }

  Result<std::shared_ptr<ClientSubscription>> Subscribe(std::shared_ptr<ValueSink> queue,
                                                        std::string name, int count) {
    auto [ctx, cancel] = Context::Background().WithTimeout(seconds(10));
    auto sub = client->Subscribe(ctx, "nft", std::move(queue), std::vector<Value>{name, count});
    cancel();
    return sub;
  }

  // How the serving side saw its subscription end.
  std::optional<ErrQueue::Item> ServerEnd() {
    ended.WaitUntil(std::chrono::steady_clock::now() + seconds(30));
    std::lock_guard lock(mu);
    return server_end;
  }

  ClientPtr server;
  ClientPtr client;
  std::mutex mu;
  std::vector<std::thread> producers;        // guarded by mu; joined in TearDown
  std::optional<ErrQueue::Item> server_end;  // guarded by mu
  Signal ended;
};

TEST_F(SubscriptionTest, ValuesArriveInOrderAndUnsubscribeEndsBothSides) {
  auto queue = std::make_shared<SubscriptionQueue<int>>();
  auto sub = Subscribe(queue, "ticks", 50);
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_TRUE((*sub)->SubID().starts_with("0x"));
  for (int i = 0; i < 50; ++i) {
    auto v = queue->Receive(seconds(10));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, i);
  }
  (*sub)->Unsubscribe();
  (*sub)->Unsubscribe();  // once is enough
  auto end = ServerEnd();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closed);  // the peer's unsubscribe closes the producer's queue
  auto mine = (*sub)->Err().Wait();
  EXPECT_TRUE(mine.closed);
  EXPECT_FALSE(mine.err);
}

TEST_F(SubscriptionTest, AReaderThatNeverReadsOverflowsAtTheLimit) {
  auto queue = std::make_shared<SubscriptionQueue<int>>();
  auto sub = Subscribe(queue, "ticks", static_cast<int>(kMaxClientSubscriptionBuffer) + 1);
  ASSERT_TRUE(sub) << sub.error().Text();
  auto end = (*sub)->Err().WaitUntil(std::chrono::steady_clock::now() + seconds(60));
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->err);
  EXPECT_EQ(end->err->Text(), "subscription queue overflow");
  auto server_side = ServerEnd();
  ASSERT_TRUE(server_side);
  EXPECT_TRUE(server_side->closed);  // an unsubscribe reached the serving side
}

TEST_F(SubscriptionTest, AResultOfAnotherTypeEndsItWithTheDecodingError) {
  auto queue = std::make_shared<SubscriptionQueue<int>>();
  auto sub = Subscribe(queue, "texts", 1);
  ASSERT_TRUE(sub) << sub.error().Text();
  auto end = (*sub)->Err().WaitUntil(std::chrono::steady_clock::now() + seconds(10));
  ASSERT_TRUE(end && end->err);
  EXPECT_NE(end->err->Text().find("type must be number"), std::string::npos) << end->err->Text();
  auto server_side = ServerEnd();
  ASSERT_TRUE(server_side);
  EXPECT_TRUE(server_side->closed);
}

TEST_F(SubscriptionTest, TheConnectionsEndReachesBothSides) {
  auto queue = std::make_shared<SubscriptionQueue<int>>();
  auto sub = Subscribe(queue, "ticks", 0);
  ASSERT_TRUE(sub) << sub.error().Text();
  auto other = Subscribe(std::make_shared<SubscriptionQueue<int>>(), "ticks", 0);
  ASSERT_TRUE(other) << other.error().Text();

  client->Close();
  for (const auto& s : {*sub, *other}) {
    auto end = s->Err().WaitUntil(std::chrono::steady_clock::now() + seconds(10));
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->closed);
    EXPECT_FALSE(end->err) << end->err->Text();  // a closed client is a clean end
  }
  // The serving side reads the end of the stream and ends its subscriptions.
  auto server_side = ServerEnd();
  ASSERT_TRUE(server_side && server_side->err);
  EXPECT_TRUE(server_side->err->Is(ErrEndOfStream())) << server_side->err->Text();
}

TEST_F(SubscriptionTest, APeerThatGoesAwayEndsItWithTheReadError) {
  auto sub = Subscribe(std::make_shared<SubscriptionQueue<int>>(), "ticks", 0);
  ASSERT_TRUE(sub) << sub.error().Text();
  server->Close();
  auto end = (*sub)->Err().WaitUntil(std::chrono::steady_clock::now() + seconds(10));
  ASSERT_TRUE(end && end->err);
  EXPECT_TRUE(end->err->Is(ErrEndOfStream())) << end->err->Text();
}

// Plain methods served over the same pair: the peer's names for them, a
// fault contained while the connection serves on, and a subscription that is
// no plain method.
TEST_F(SubscriptionTest, RegisteredMethodsAreServedAndAFaultIsContained) {
  using Record = std::map<std::string, std::string>;
  std::function<Result<Record>(const Context&, std::string)> get =
      [](const Context&, std::string id) -> Result<Record> {
    return Record{{"id", id}};
  };
  std::atomic<int> pings{0};
  std::function<void()> ping = [&pings] { ++pings; };
  std::function<void()> crash = [] { throw std::runtime_error("boom"); };
  ASSERT_TRUE(
      server->RegisterName("user", "userService",
                           {Method("GetUser", get), Method("Ping", ping), Method("Crash", crash)}));

  std::string raw;
  auto keep = [&raw](std::string_view r) -> Status {
    raw = std::string(r);
    return Ok();
  };
  auto got = client->CallWithTimeOut(keep, "user_getUser", std::vector<Value>{std::string("u1")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(raw, R"({"id":"u1"})");
  auto crashed = client->CallWithTimeOut(nullptr, "user_crash", std::nullopt);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(ErrorCode(crashed.error()), -32000);
  EXPECT_EQ(crashed.error().Text(), "RPC method user_crash crashed: boom\n");
  auto pinged = client->CallWithTimeOut(nullptr, "user_ping", std::nullopt);
  EXPECT_TRUE(pinged) << pinged.error().Text();
  EXPECT_EQ(pings.load(), 1);
  for (const char* missing : {"user_GetUser", "nft_ticks"}) {
    auto r = client->CallWithTimeOut(nullptr, missing, std::nullopt);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(ErrorCode(r.error()), -32601) << missing << ": " << r.error().Text();
  }
}

TEST_F(SubscriptionTest, UnknownSubscriptionsAndHttpClientsAreRefused) {
  auto sub = Subscribe(std::make_shared<SubscriptionQueue<int>>(), "blocks", 0);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "no \"blocks\" subscription in nft namespace");
  EXPECT_EQ(client->Subscribe(Context::Background(), "nft", nullptr, std::nullopt).error().Text(),
            "channel given to Subscribe must not be nil");
  auto http = DialHTTP("http://127.0.0.1:1/");
  ASSERT_TRUE(http);
  EXPECT_EQ((*http)
                ->Subscribe(Context::Background(), "nft",
                            std::make_shared<SubscriptionQueue<int>>(), std::nullopt)
                .error()
                .Text(),
            "notifications not supported");
}

}  // namespace
}  // namespace tavix::jsonrpc
