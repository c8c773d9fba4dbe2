/*
 * Feeds JSON-RPC texts to a Handler and compares what it writes, character for character, with the
 * expected answers. A fixture registers a small service, hands the handler a writer that records
 * into a mutex-guarded vector, and reads that vector after the handler has been closed. Messages
 * go in through HandleMsg or HandleBatch, while RequestOp objects stand for outgoing requests
 * whose answers are awaited. The subscription tests keep the notifier their service method
 * obtained, so they can send notifications during the call and after it. Registration rules and
 * the encoding of subscription ids are checked directly, without a handler.
 */
#include "lib/jsonrpc/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "lib/jsonrpc/args_json.h"
#include "lib/jsonrpc/service.h"
#include "lib/jsonrpc/subscription_queue.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

// Keeps every JSON text the handler writes.
class RecordingWriter : public JsonWriter {
 public:
  Status WriteJSON(const Context&, std::string_view json) override {
    // Call tasks may write while the test thread reads, so each access to written_ takes this
    // lock.
    std::lock_guard lock(mu_);
    written_.emplace_back(json);
    cv_.notify_all();
    return Ok();
  }
  const Signal& Closed() const override { return closed_; }
  std::string RemoteAddr() const override { return ""; }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Waits until at least n texts have been recorded since the writer was made, so n is a running
  // total and not a number of new texts. After WaitFor(3), the next single message is awaited with
  // WaitFor(4). A wait that lasts ten seconds returns false instead of hanging the test.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return written_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  // Nothing in this class fires the signal, so the handler sees the same unfired signal for the
  // whole test.
  Signal closed_;
};

// Drops the batch flag and copies out the first message. The at() call throws if parsing gave no
// message, so an empty batch cannot go through here.
Message Parse(std::string_view raw) { return ParseMessage(raw).first.at(0); }

// Serves a "user" service with one method per outcome: a value, an argument echoed back, a
// returned error, an empty success and a thrown exception. The writer has a default initializer,
// so it exists before the constructor body passes it to the handler.
struct Fixture {
  Fixture() {
    auto reg = std::make_shared<ServiceRegistry>();
    std::function<std::string()> ping = [] { return std::string("pong"); };
    // The optional second parameter may be left out of a call: [3] is accepted and yields 3, while
    // three arguments exceed the maximum of two.
    std::function<int(const Context&, int, std::optional<std::string>)> get =
        [](const Context&, int id, std::optional<std::string>) { return id; };
    std::function<Status()> fail = [] { return Status(Fail(InvalidParamsError("bad input"))); };
    std::function<Status()> done = [] { return Ok(); };
    // Throws its own argument, so a test can pick the text it expects in the crash answer.
    std::function<std::string(std::string)> crash = [](std::string why) -> std::string {
      throw std::runtime_error(why);
    };
    EXPECT_TRUE(
        reg->RegisterName("user", "userService",
                          {Method("Ping", ping), Method("GetUser", get), Method("Fail", fail),
                           Method("Done", done), Method("Crash", crash)}));
    handler = Handler::New(Context::Background(), writer, reg);
  }
  // Everything the handler wrote once every call task has finished.
  std::vector<std::string> Finish() {
    // Closing comes before reading, because calls may still be running when HandleMsg returns. The
    // null second argument means no request is exempted from the close. The handler is finished
    // after this, so a test calls Finish once, at its end.
    handler->Close(ErrClientQuit(), nullptr);
    return writer->Written();
  }
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<Handler> handler;
};

// One message per kind, each with its exact answer. A missing id makes a notification, which gets
// no answer even for an unknown method, while an explicit null id still gets one. An id of an
// invalid type, such as an object, is answered with null. Method names match only with a
// lower-case first letter, so user_getUser is found and user_GetUser is not. A returned error
// keeps its own code, -32602 for user_fail, while an exception becomes -32000 with the method name
// and the exception's text.
TEST(Handler, AnswersByClass) {
  struct Case {
    std::string in;
    std::string out;  // empty: no answer
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"(7)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"user_listSimpleUsers"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"the method user_listSimpleUsers does not exist/is not available"}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"nounderscore"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"the method nounderscore does not exist/is not available"}})"},
      {R"({"jsonrpc":"2.0","method":"user_listSimpleUsers"})", ""},
      {R"({"jsonrpc":"2.0","method":"user_subscription","params":{"subscription":"0x1","result":1}})",
       ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"user_unsubscribe","params":["0x1"]})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"subscription not found"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"user_unsubscribe","params":[]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"missing value for required argument 0"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"user_subscribe","params":["newHeads"]})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"no \"newHeads\" subscription in user namespace"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"user_subscribe","params":{}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"non-array args"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"user_ping"})",
       R"({"jsonrpc":"2.0","id":8,"result":"pong"})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"user_getUser","params":[3]})",
       R"({"jsonrpc":"2.0","id":9,"result":3})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"user_getUser","params":[1,"x",2]})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"too many arguments, want at most 2"}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"user_fail","params":[]})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"bad input"}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"user_done"})",
       R"({"jsonrpc":"2.0","id":12,"result":null})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"user_GetUser","params":[1]})",
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32601,"message":"the method user_GetUser does not exist/is not available"}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"user_crash","params":["boom"]})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32000,"message":"RPC method user_crash crashed: boom\n"}})"},
      // A response nobody waits for.
      {R"({"jsonrpc":"2.0","id":15,"result":1})", ""},
  };
  for (const auto& c : cases) {
    // Finish closes the handler, so each case needs a new fixture. That also keeps answers of one
    // case out of the next.
    Fixture f;
    f.handler->HandleMsg(Parse(c.in));
    auto written = f.Finish();
    if (c.out.empty()) {
      EXPECT_TRUE(written.empty()) << c.in << " -> " << (written.empty() ? "" : written[0]);
    } else {
      // Must stop the test on a mismatch, since the next line indexes the first element.
      ASSERT_EQ(written.size(), 1u) << c.in;
      EXPECT_EQ(written[0], c.out) << c.in;
    }
  }
}

// A method qualifies by its result type: a pair or a triple of plain ints is left out, while void
// is accepted. Registration fails only when nothing suitable remains, so the last call succeeds
// although "Two" is dropped.
TEST(Registry, WhatQualifies) {
  ServiceRegistry reg;
  std::function<std::pair<int, int>()> two = [] { return std::pair<int, int>(1, 2); };
  std::function<std::tuple<int, int, int>()> three = [] {
    return std::tuple<int, int, int>(1, 2, 3);
  };
  std::function<void()> ping = [] {};
  EXPECT_EQ(reg.RegisterName("user", "badService", {Method("Two", two), Method("Three", three)})
                .error()
                .Text(),
            "service badService doesn't have any suitable methods/subscriptions to expose");
  EXPECT_EQ(reg.RegisterName("", "userService", {Method("Ping", ping)}).error().Text(),
            "no service name for type userService");
  ASSERT_TRUE(reg.RegisterName("user", "userService",
                               {Method("Ping", ping), Method("Two", two), Method("ID", ping)}));
  EXPECT_TRUE(reg.Find("user_ping"));
  // Only the first letter is lowered on registration, so "ID" is served as "iD" and not as "id".
  EXPECT_TRUE(reg.Find("user_iD"));
  EXPECT_FALSE(reg.Find("user_Ping"));
  EXPECT_FALSE(reg.Find("user_two"));
  // Without the underscore there is no split into service and method, so nothing is found even
  // though both parts exist.
  EXPECT_FALSE(reg.Find("userping"));
  EXPECT_FALSE(reg.Find("other_ping"));
}

// An exception inside one call must end only that call. The handler still answers the ping that
// follows.
TEST(Handler, ServesOnAfterACrash) {
  Fixture f;
  f.handler->HandleMsg(Parse(R"({"jsonrpc":"2.0","id":1,"method":"user_crash","params":["x"]})"));
  f.handler->HandleMsg(Parse(R"({"jsonrpc":"2.0","id":2,"method":"user_ping"})"));
  auto written = f.Finish();
  ASSERT_EQ(written.size(), 2u);
  // The two calls may finish in either order. Both texts are equal up to the id digit, so sorting
  // puts id 1 first and id 2 at index 1.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written[1], R"({"jsonrpc":"2.0","id":2,"result":"pong"})");
}

// An empty batch gets a single error object, not an array. Otherwise the answers form one array in
// the order of the requests, and notifications leave no entry: two notifications and a ping give
// an array of one. A batch holding nothing but responses writes nothing at all, not even an empty
// array.
TEST(Handler, Batches) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"[]", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"empty batch"}})"}},
      {R"([{"jsonrpc":"2.0","method":"a_b"},{"jsonrpc":"2.0","method":"a_c"},{"jsonrpc":"2.0","id":1,"method":"user_ping"}])",
       {R"([{"jsonrpc":"2.0","id":1,"result":"pong"}])"}},
      {R"([{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"x"}}])",
       {}},
      {R"([1,{"jsonrpc":"2.0","id":2,"method":"user_ping"}])",
       {R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}},{"jsonrpc":"2.0","id":2,"result":"pong"}])"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto [msgs, batch] = ParseMessage(c.in);
    // Confirms that the text was parsed as a batch, since the array brackets are no longer visible
    // in the messages themselves.
    ASSERT_TRUE(batch);
    f.handler->HandleBatch(std::move(msgs));
    EXPECT_EQ(f.Finish(), c.out) << c.in;
  }
}

// Answers find their request by the raw text of the id, not by its value. The op waits for 5, so
// "5" with quotes and 5.0 both miss it, although 5.0 is numerically equal.
TEST(Handler, RoutesAnswersByTheExactIdText) {
  Fixture f;
  auto op = std::make_shared<RequestOp>(std::vector<std::string>{"5"});
  f.handler->AddRequestOp(op);
  // Bounds the wait that is expected to fail. Without a deadline, a correctly unmatched op would
  // block the test forever.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(30));
  for (const char* other : {R"({"jsonrpc":"2.0","id":"5","result":"text id"})",
                            R"({"jsonrpc":"2.0","id":5.0,"result":"float id"})"}) {
    f.handler->HandleMsg(Parse(other));
  }
  EXPECT_FALSE(op->Wait(ctx).has_value());  // neither matched
  f.handler->HandleMsg(Parse(R"({"jsonrpc":"2.0","id":5,"result":"number id"})"));
  // The earlier timed-out wait did not unregister the op, so the matching answer still reaches it.
  // It is kept until this later Wait picks it up.
  auto got = op->Wait(Context::Background());
  ASSERT_TRUE(got && got->message);
  // The result stays raw JSON text, so the quotes belong to the expected value.
  EXPECT_EQ(got->message->result, "\"number id\"");

  // A late answer after the request was forgotten goes nowhere.
  auto late = std::make_shared<RequestOp>(std::vector<std::string>{"6"});
  f.handler->AddRequestOp(late);
  f.handler->RemoveRequestOp(late);
  f.handler->HandleMsg(Parse(R"({"jsonrpc":"2.0","id":6,"result":1})"));
  // Incoming responses, matched or not, must cause no output.
  EXPECT_TRUE(f.Finish().empty());
  auto [ctx2, cancel2] = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  EXPECT_FALSE(late->Wait(ctx2).has_value());
}

// Close must release every registered request with the close error, or its caller would wait
// forever. The op passed as second argument is left out, so whoever is sending it can still settle
// it.
TEST(Handler, CloseFailsEveryWaiterButTheOneInFlight) {
  Fixture f;
  auto a = std::make_shared<RequestOp>(std::vector<std::string>{"1"});
  auto b = std::make_shared<RequestOp>(std::vector<std::string>{"2"});
  // One op may carry several ids. Close is expected to wake its waiter with the error just as it
  // does for a single request.
  auto batch = std::make_shared<RequestOp>(std::vector<std::string>{"3", "4"});
  auto inflight = std::make_shared<RequestOp>(std::vector<std::string>{"5"});
  for (auto& op : {a, b, batch, inflight}) f.handler->AddRequestOp(op);
  Error read_err = Error::New("EOF");
  f.handler->Close(read_err, inflight);
  for (auto& op : {a, b, batch}) {
    auto got = op->Wait(Context::Background());
    ASSERT_TRUE(got);
    // A closed request yields an error and no message, which lets the waiter tell it from an error
    // answer sent by the peer.
    EXPECT_FALSE(got->message);
    ASSERT_TRUE(got->err);
    EXPECT_TRUE(got->err->Is(read_err));
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  // No outcome was delivered to this op, so its wait ends by the deadline alone.
  EXPECT_FALSE(inflight->Wait(ctx).has_value());
}

// A value whose JSON encoding fails.
struct Unencodable {};
// Found by argument-dependent lookup, so it has to stay in the same namespace as Unencodable.
void to_json(nlohmann::json&, const Unencodable&) { throw std::runtime_error("unsupported value"); }

using SubscribeFn = std::function<Result<SubscriptionPtr>(const Context&, int)>;

// A handler serving one subscription method "nft_ticks" with fixed ids.
struct SubFixture {
  explicit SubFixture(SubscribeFn fn) {
    auto reg = std::make_shared<ServiceRegistry>();
    EXPECT_TRUE(reg->RegisterName("nft", "tickService", {Method("Ticks", fn)}));
    handler = Handler::New(Context::Background(), writer, reg, [] { return ID("0x1f"); });
  }
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<Handler> handler;
};

// Notifications made while the subscribe call is still running are held back until its answer is
// written, because the peer cannot assign them before it knows the id. With a count of 2 the order
// is the id answer, then 0, then 1.
TEST(Subscription, IdIsAnsweredBeforeTheNotificationsMadeDuringTheCall) {
  // Declared before the fixture, so they are destroyed after it. The service method captures them
  // by reference and runs on behalf of the handler.
  std::shared_ptr<Notifier> notifier;
  SubscriptionPtr sub;
  SubFixture f([&](const Context& ctx, int count) -> Result<SubscriptionPtr> {
    notifier = NotifierFromContext(ctx);
    sub = notifier->CreateSubscription();
    for (int i = 0; i < count; ++i) EXPECT_TRUE(notifier->Notify(sub->Id(), i));
    return sub;
  });
  f.handler->HandleMsg(
      Parse(R"({"jsonrpc":"2.0","id":1,"method":"nft_subscribe","params":["ticks",2]})"));
  // Three texts are the id answer and two notifications. Waiting for them also makes it sound to
  // read notifier and sub here, since the call assigned both before its answer was recorded.
  ASSERT_TRUE(f.writer->WaitFor(3));
  EXPECT_TRUE(notifier->Notify(sub->Id(), std::string("<late>")));  // sent at once now
  ASSERT_TRUE(f.writer->WaitFor(4));
  // The peer ends it; a second unsubscribe finds nothing.
  const char* unsub = R"({"jsonrpc":"2.0","id":2,"method":"nft_unsubscribe","params":["0x1f"]})";
  f.handler->HandleMsg(Parse(unsub));
  // Each unsubscribe is awaited before the next step, which fixes the order of the two answers
  // that share id 2.
  ASSERT_TRUE(f.writer->WaitFor(5));
  EXPECT_TRUE(sub->Err().Closed());
  f.handler->HandleMsg(Parse(unsub));
  ASSERT_TRUE(f.writer->WaitFor(6));
  f.handler->Close(ErrClientQuit(), nullptr);
  const std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","id":1,"result":"0x1f"})",
      R"({"jsonrpc":"2.0","method":"nft_subscription","params":{"subscription":"0x1f","result":0}})",
      R"({"jsonrpc":"2.0","method":"nft_subscription","params":{"subscription":"0x1f","result":1}})",
      R"({"jsonrpc":"2.0","method":"nft_subscription","params":{"subscription":"0x1f","result":"\u003clate\u003e"}})",
      R"({"jsonrpc":"2.0","id":2,"result":true})",
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"subscription not found"}})",
  };
  EXPECT_EQ(f.writer->Written(), want);
}

// Breaking the notifier's rules throws inside the service method, so the peer sees a crashed call
// and no subscription id. The rules are one subscription per notifier, no Notify before it exists,
// and no id but its own: "0x2" fails where "0x1f" was created.
TEST(Subscription, NotifierMisuseIsAFaultOfTheCall) {
  struct Case {
    std::string name;
    SubscribeFn fn;
    std::string answer;
  };
  const Case cases[] = {
      {"two subscriptions",
       [](const Context& ctx, int) -> Result<SubscriptionPtr> {
         auto n = NotifierFromContext(ctx);
         n->CreateSubscription();
         return n->CreateSubscription();
       },
       "can't create multiple subscriptions with Notifier"},
      {"notify first",
       [](const Context& ctx, int) -> Result<SubscriptionPtr> {
         auto n = NotifierFromContext(ctx);
         (void)n->Notify("0x1f", 1);
         return n->CreateSubscription();
       },
       "can't Notify before subscription is created"},
      {"wrong id",
       [](const Context& ctx, int) -> Result<SubscriptionPtr> {
         auto n = NotifierFromContext(ctx);
         auto sub = n->CreateSubscription();
         (void)n->Notify("0x2", 1);
         return sub;
       },
       "Notify with wrong ID"},
  };
  for (const auto& c : cases) {
    SubFixture f(c.fn);
    f.handler->HandleMsg(
        Parse(R"({"jsonrpc":"2.0","id":1,"method":"nft_subscribe","params":["ticks",0]})"));
    f.handler->Close(ErrClientQuit(), nullptr);
    auto written = f.writer->Written();
    // Exactly one text means that no notification slipped out beside the error.
    ASSERT_EQ(written.size(), 1u) << c.name;
    EXPECT_EQ(
        written[0],
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"RPC method nft_subscribe crashed: )" +
            c.answer + R"(\n"}})")
        << c.name;
  }
}

TEST(Subscription, EncodingFailureSendsNothingAndCloseEndsServedSubscriptions) {
  std::shared_ptr<Notifier> notifier;
  SubscriptionPtr sub;
  std::optional<Status> bad;
  SubFixture f([&](const Context& ctx, int) -> Result<SubscriptionPtr> {
    notifier = NotifierFromContext(ctx);
    sub = notifier->CreateSubscription();
    // The value is encoded within Notify, even while sending is held back, so the caller gets the
    // failure as a status and nothing is queued.
    bad = notifier->Notify(sub->Id(), Unencodable{});
    return sub;
  });
  f.handler->HandleMsg(
      Parse(R"({"jsonrpc":"2.0","id":1,"method":"nft_subscribe","params":["ticks",0]})"));
  // Lets the subscription be answered before the close, so that Close meets one the peer already
  // knows.
  ASSERT_TRUE(f.writer->WaitFor(1));
  Error read_err = Error::New("EOF");
  f.handler->Close(read_err, nullptr);
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().Text(), "unsupported value");
  EXPECT_EQ(f.writer->Written(),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":"0x1f"})"});
  // The connection's end reaches the producer: the close error, then the close.
  auto first = sub->Err().Wait();
  ASSERT_TRUE(first.err);
  EXPECT_TRUE(first.err->Is(read_err));
  // The error is delivered once. The next wait reports the closed state, so a producer looping on
  // Wait comes to an end.
  EXPECT_TRUE(sub->Err().Wait().closed);
  // This notifier has already created its one subscription. Called outside a handler call, the
  // misuse reaches the caller as the exception itself.
  EXPECT_THROW(notifier->CreateSubscription(), std::logic_error);
}

// Ids are hex without leading zeros, but at least one digit remains, so all-zero bytes give "0x0"
// and not "0x".
TEST(Subscription, EncodedIds) {
  std::array<uint8_t, 16> bytes{};
  EXPECT_EQ(EncodeID(bytes), "0x0");
  bytes[15] = 0x0a;
  EXPECT_EQ(EncodeID(bytes), "0xa");
  bytes[2] = 0x01;  // two leading zero bytes: 28 digits at most
  // Byte 2 gives "01" and loses its zero, bytes 3 to 14 give 24 zeros, and byte 15 gives "0a": a
  // 1, 25 zeros and an a.
  EXPECT_EQ(EncodeID(bytes), "0x1" + std::string(25, '0') + "a");
  bytes.fill(0xff);
  EXPECT_EQ(EncodeID(bytes), "0x" + std::string(32, 'f'));

  auto gen = NewRandomIDGenerator();
  std::set<ID> seen;
  for (int i = 0; i < 100; ++i) {
    ID id = gen();
    // Sixteen bytes give 1 to 32 digits, so with the prefix an id is 3 to 34 characters long.
    EXPECT_TRUE(id.starts_with("0x") && id.size() >= 3 && id.size() <= 34) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tavix::jsonrpc
