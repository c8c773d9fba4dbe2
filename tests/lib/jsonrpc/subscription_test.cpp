// Subscriptions between two clients over a connected socket pair: one serves
// "nft_subscribe", the other subscribes.
#include "lib/jsonrpc/subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/service.h"
#include "lib/jsonrpc/subscription_queue.h"
#include "test_streams.h"

namespace tavix::jsonrpc {
namespace {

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
