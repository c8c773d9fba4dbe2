/*
 * Runs the JSON-RPC client against peers that the tests control: a substitute user platform on a
 * unix socket or over HTTP, and bare socket pairs whose far end a test plays by hand. Calls pass
 * arguments in as a list and get results back through a sink, while failures come back as a Status
 * whose text is compared exactly or by its prefix. The socket pair tests steer the timing
 * themselves, so they first wait for proof that a request is on the wire and only then answer,
 * hang up or close. Time limits are set far below the calls' own deadlines where a test must show
 * that something else woke the caller.
 */
#include "lib/jsonrpc/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/socket_conn.h"
#include "lib/jsonrpc/subscription_queue.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::PlatformHook;
using ::tavix::testing::ScriptedResponse;
using ::tavix::testing::SubstituteUserPlatform;
using json = nlohmann::json;

// The sink keeps a reference, so the json passed in must outlive the call. It is only written when
// the client hands over a result, which lets a test preset a value and see whether it was touched.
ResultSink Into(json& out) {
  return [&out](std::string_view raw) -> Status {
    out = json::parse(raw);
    return Ok();
  };
}

// Makes a one-element argument list, so One("u1") goes out as the params ["u1"].
Args One(Value v) { return std::vector<Value>{std::move(v)}; }

// Tests that pass 1 or 2 for times count on the hook being used up after that many calls, with
// later calls answered normally.
PlatformHook Hook(PlatformHook::Kind kind, int times = -1) {
  PlatformHook h;
  h.kind = kind;
  h.times = times;
  return h;
}

// The member order matters: path is built from dir, so dir must come first. Destruction runs the
// other way, so the client handle is dropped before the platform and the directory holding its
// socket.
class UnixClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.AddUser({{"unique_id", "u1"}, {"first_name", "Ada"}});
    // Listening has to come before the dial, because DialContext connects at once and fails when
    // no socket is there.
    platform.ListenUnix(path);
    auto c = DialContext(Context::Background(), path, options, capture);
    ASSERT_TRUE(c) << c.error().Text();
    client = *c;
  }
  // Makes one lookup under its own deadline. The call blocks until it is answered or fails, so
  // cancel() afterwards only ends a context that nobody waits on any more.
  Status Get(json& out, const std::string& id, std::chrono::milliseconds timeout) {
    auto [ctx, cancel] = Context::Background().WithTimeout(timeout);
    auto s = client->CallContext(ctx, Into(out), "user_getUserInfoByUniqueId", One(id));
    cancel();
    return s;
  }

  ::tavix::testing::TempDir dir{"rpc-client"};
  std::string path = (dir / "qrv.sock").string();
  SubstituteUserPlatform platform;
  LogOptions options{.enabled = true};
  std::shared_ptr<::tavix::testing::CaptureLogger> capture =
      std::make_shared<::tavix::testing::CaptureLogger>(" json-rpc-inner-logger");
  ClientPtr client;
};

TEST_F(UnixClientTest, IdsCountFromOneAndParamsFollowTheArgumentList) {
  json out;
  ASSERT_TRUE(client->CallWithTimeOut(Into(out), "user_getUserInfoByUniqueId", One("u1")));
  EXPECT_EQ(out["first_name"], "Ada");
  // A null sink is allowed and the result is then dropped; the call still reports success.
  ASSERT_TRUE(client->CallWithTimeOut(nullptr, "user_getAllUserList", std::nullopt));
  ASSERT_TRUE(client->CallWithTimeOut(nullptr, "user_getAllUserList", std::vector<Value>{}));
  auto calls = platform.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The ids come from one counter per client, so three calls in a row on a fresh client carry 1, 2
  // and 3.
  EXPECT_EQ(calls[0].id, "1");
  EXPECT_EQ(calls[1].id, "2");
  EXPECT_EQ(calls[2].id, "3");
  EXPECT_EQ(calls[0].params, R"(["u1"])");
  // No argument list at all sends no params member, whereas an empty list sends []. The peer can
  // tell the two apart, so they must not be merged.
  EXPECT_EQ(calls[1].params, "");
  EXPECT_EQ(calls[2].params, "[]");
  EXPECT_TRUE(capture->Has(
      "json-rpc-client wish send request, method: user_getUserInfoByUniqueId ,argument [\"u1\"]"));
  EXPECT_TRUE(
      capture->Has("json-rpc-client rpc result , method: user_getUserInfoByUniqueId ,result {"));
}

TEST_F(UnixClientTest, AnswersAndErrorsOfThePeer) {
  // The hook covers one call and sets a code but no message, so the error text falls back to
  // "json-rpc error" and the code. The second call below is looked up as usual.
  PlatformHook err = Hook(PlatformHook::Kind::kError, 1);
  err.code = -32601;
  platform.AddHook("user_getUserInfoByUniqueId", err);
  // A preset string shows whether the sink ran: had the null result been stored, out would be null
  // instead.
  json out = "unchanged";
  auto s = client->CallWithTimeOut(Into(out), "user_getUserInfoByUniqueId", One("u1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "json-rpc error -32601");
  EXPECT_EQ(ErrorCode(s.error()), -32601);
  EXPECT_TRUE(
      capture->Has("json-rpc-client rpc return err , method: user_getUserInfoByUniqueId ,err "
                   "json-rpc error -32601"));
  // A null result leaves the destination as it was.
  ASSERT_TRUE(client->CallWithTimeOut(Into(out), "user_getUserInfoByUniqueId", One("nobody")));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(UnixClientTest, PeerThatNeverAnswersGivesTheDeadlineAndALateAnswerIsDropped) {
  PlatformHook late = Hook(PlatformHook::Kind::kDelay, 1);
  // The answer comes at about 300 ms and the caller leaves at 100 ms, so it arrives some 200 ms
  // after nobody waits for it.
  late.delay = std::chrono::milliseconds(300);
  platform.AddHook("user_getUserInfoByUniqueId", late);
  json out;
  auto s = Get(out, "u1", std::chrono::milliseconds(100));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(DeadlineExceeded())) << s.error().Text();
  EXPECT_TRUE(
      capture->Has("json-rpc-client wait response failed, method: user_getUserInfoByUniqueId ,err "
                   "context deadline exceeded"));
  // The next calls get their own answers, before and after the late one arrives.
  platform.AddUser({{"unique_id", "u2"}, {"first_name", "Bo"}});
  // Five rounds with 80 ms of sleep each last at least 400 ms, which spans the arrival of the late
  // answer. Were it matched to the wrong call, out would hold u1 instead of u2.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Get(out, "u2", std::chrono::seconds(5)));
    EXPECT_EQ(out["unique_id"], "u2");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // let the late answer pass by
  }
}

TEST_F(UnixClientTest, PeerClosingFailsEveryWaiterAtOnceAndTheNextCallRedialsOnce) {
  // Both waiters' requests are swallowed; the third call, made after the redial, is past the
  // hook's count and gets a real answer.
  platform.AddHook("user_getUserInfoByUniqueId", Hook(PlatformHook::Kind::kSilence, 2));
  std::vector<Status> results(2);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    // Each thread writes only its own slot of results, which is sized beforehand, and the slots
    // are read after the joins, so no lock is needed.
    waiters.emplace_back([&, i] {
      json out;
      results[i] = Get(out, "u1", std::chrono::seconds(20));
    });
  }
  // Both requests must have arrived before the peer stops. A call that started later would find
  // the connection gone and fail with a dial error instead of EOF.
  ASSERT_TRUE(platform.WaitForCalls(2));
  auto start = std::chrono::steady_clock::now();
  platform.StopUnix();
  for (auto& t : waiters) t.join();
  // The waiters have 20 s each, so returning within 5 s shows that the closed connection woke them
  // and not their deadlines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "EOF");
  }
  // The new listener uses the same path, since the client redials the address it was first given.
  platform.ListenUnix(path);
  ::testing::internal::CaptureStdout();
  json out;
  auto s = Get(out, "u1", std::chrono::seconds(5));
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(out["unique_id"], "u1");
  // Comparing the whole captured output also proves that the message was printed once and nothing
  // else with it.
  EXPECT_EQ(printed, "RPC client reconnected reading false conn ");
  // One connection from SetUp and one from the redial.
  EXPECT_EQ(platform.UnixConnectionsAccepted(), 2u);
}

TEST_F(UnixClientTest, WithNoListenerEachCallFailsWithTheDialError) {
  platform.StopUnix();
  json out;
  // The first call finds the connection closed, writes, fails, dials once.
  for (int i = 0; i < 3; ++i) {
    ::testing::internal::CaptureStdout();
    // A failed redial does not put the client out of use: each of the three rounds dials again and
    // prints its own message.
    auto s = Get(out, "u1", std::chrono::seconds(5));
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with("dial unix " + path + ": ")) << s.error().Text();
    EXPECT_EQ(printed, "RPC client reconnect failed, " + s.error().Text());
  }
  EXPECT_TRUE(capture->Has("client send request failed dial unix"));
  EXPECT_TRUE(capture->Has(
      "json-rpc-client send request failed , method: user_getUserInfoByUniqueId ,err dial unix"));
  // The count stays at zero because no request got as far as the platform.
  EXPECT_EQ(platform.CallCount(), 0u);
}

TEST_F(UnixClientTest, GarbageFromThePeerIsAnsweredAndEndsTheConnection) {
  // Only the first answer is garbage, so the call after the reconnect can succeed.
  platform.AddHook("user_getUserInfoByUniqueId", Hook(PlatformHook::Kind::kGarbage, 1));
  json out;
  auto s = Get(out, "u1", std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid character '}' looking for beginning of value");
  // The platform records the client's error answer as a call too, which makes two: the request
  // itself at index 0 and the parse error, with a null id, at index 1.
  ASSERT_TRUE(platform.WaitForCalls(2));  // the client's -32700 answer reached the peer
  auto parse_error = platform.Calls()[1];
  EXPECT_EQ(parse_error.id, "null");
  ::testing::internal::CaptureStdout();
  // This call finds the connection ended and redials, which prints a line; the capture around it
  // keeps that out of the test output.
  EXPECT_TRUE(Get(out, "u1", std::chrono::seconds(5)));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(platform.UnixConnectionsAccepted(), 2u);
}

// The batch as a whole succeeds even though one element is refused: that failure is kept in the
// element's own error. The two lookups ask for different users, so answers given to the wrong
// element would show up as swapped names.
TEST_F(UnixClientTest, BatchIsMatchedById) {
  platform.AddUser({{"unique_id", "u2"}, {"first_name", "Bo"}});
  PlatformHook err = Hook(PlatformHook::Kind::kError);
  err.message = "refused";
  platform.AddHook("user_deactivateUser", err);
  json a, b;
  std::vector<BatchElem> batch(3);
  batch[0] = {"user_getUserInfoByUniqueId", One("u2"), Into(a), std::nullopt};
  batch[1] = {"user_deactivateUser", std::vector<Value>{"u1", Value::object()}, nullptr,
              std::nullopt};
  batch[2] = {"user_getUserInfoByUniqueId", One("u1"), Into(b), std::nullopt};
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
  ASSERT_TRUE(client->BatchCallContext(ctx, batch));
  EXPECT_EQ(a["first_name"], "Bo");
  EXPECT_EQ(b["first_name"], "Ada");
  ASSERT_TRUE(batch[1].error);
  EXPECT_EQ(batch[1].error->Text(), "refused");
  EXPECT_FALSE(batch[0].error);
}

TEST_F(UnixClientTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  constexpr int kCallers = 256;
  // Every caller looks up a user of its own, so an answer delivered to the wrong thread gives a
  // wrong id. A failed call leaves its slot empty, which the final comparison catches as well.
  for (int i = 0; i < kCallers; ++i) platform.AddUser({{"unique_id", "c" + std::to_string(i)}});
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      json out;
      if (Get(out, "c" + std::to_string(i), std::chrono::seconds(30))) got[i] = out["unique_id"];
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], "c" + std::to_string(i));
}

TEST_F(UnixClientTest, CloseIsFinal) {
  // Closing twice is allowed. The platform is still listening, so the error afterwards shows that
  // a closed client refuses the call instead of dialing again.
  client->Close();
  client->Close();
  EXPECT_TRUE(
      client->CallWithTimeOut(nullptr, "user_syncDone", std::nullopt).error().Is(ErrClientQuit()));
}

// A client whose one connection is `codec`: it cannot dial again.
Result<ClientPtr> ClientOver(std::shared_ptr<ServerCodec> codec) {
  // The lambda carries the flag itself and has to be mutable to change it. The first dial hands
  // out the codec and later ones fail, so a lost connection surfaces as an error instead of being
  // hidden by a reconnect.
  DialFunc dial = [codec = std::move(codec),
                   first = true](const Context&) mutable -> Result<std::shared_ptr<ServerCodec>> {
    if (!first) return Fail("no second connection");
    first = false;
    return codec;
  };
  return NewClient(Context::Background(), dial,
                   std::make_shared<const JsonRpcLogger>(LogOptions{}));
}

// While one sender's write is held up by a peer that does not read, the
// others queue behind it: one that gives up while queued is never written,
// and the rest go out in the same turn once the peer reads, each answered.
TEST(StreamClientQueue, QueuedSendersAreWrittenInOneTurnOrGiveUpUnwritten) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The client owns fds[0] through its codec; the test reads and writes the other end directly.
  int peer = fds[1];
  auto c = ClientOver(NewCodec(NewSocketConn(fds[0])));
  ASSERT_TRUE(c) << c.error().Text();
  ClientPtr client = *c;
  auto call = [&](std::string param, std::chrono::milliseconds timeout) {
    auto [ctx, cancel] = Context::Background().WithTimeout(timeout);
    auto s = client->CallContext(ctx, nullptr, "m", One(std::move(param)));
    cancel();
    return s;
  };

  // The big message fills the socket and its write waits for the peer.
  Status big_result = Ok();
  // 4 << 20 is 4 MiB, more than the socket buffers usually hold, so this write cannot finish until
  // the peer starts to read.
  std::thread big([&] { big_result = call(std::string(4 << 20, 'x'), std::chrono::seconds(30)); });
  // FIONREAD reports the bytes waiting without taking them. Once 64 KiB are there, the big write
  // is certainly under way and the calls started next must queue behind it.
  for (int queued = 0; queued < (64 << 10);) ASSERT_EQ(::ioctl(peer, FIONREAD, &queued), 0);
  constexpr int kQueued = 4;
  std::vector<Status> results(kQueued, Ok());
  std::vector<std::thread> others;
  for (int i = 0; i < kQueued; ++i) {
    others.emplace_back(
        [&, i] { results[i] = call("q" + std::to_string(i), std::chrono::seconds(30)); });
  }
  // Nothing is read from the peer end during these 200 ms, so this call cannot get its turn and
  // expires in the queue. The wait also gives the other four threads time to line up.
  Status gave_up = call("gives-up", std::chrono::milliseconds(200));
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(DeadlineExceeded())) << gave_up.error().Text();

  // The peer now reads every request and answers it.
  std::vector<std::string> params;
  std::string buf;
  char chunk[64 * 1024];
  // Five requests are expected: the big one and the four queued ones. If the abandoned call had
  // been written, its name would turn up in params and fail the comparison below.
  while (params.size() < kQueued + 1) {
    ssize_t n = ::read(peer, chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    buf.append(chunk, static_cast<size_t>(n));
    // A read may end inside a request or hold several of them, so whole lines are cut off the
    // front and the rest stays in buf for the next read.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      json req = json::parse(buf.substr(0, nl));
      std::string p = req["params"][0];
      // The 4 MiB parameter is recorded under a short name to keep the comparison and any failure
      // output readable.
      params.push_back(p.size() > 16 ? "big" : p);
      std::string answer =
          json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", "ok"}}.dump() + "\n";
      ASSERT_EQ(::write(peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    }
  }
  big.join();
  for (auto& t : others) t.join();
  EXPECT_TRUE(big_result) << big_result.error().Text();
  for (int i = 0; i < kQueued; ++i) EXPECT_TRUE(results[i]) << i << results[i].error().Text();
  // The big request held the turn and must stay first. The others queued in whatever order their
  // threads ran, so only they are sorted.
  std::sort(params.begin() + 1, params.end());
  EXPECT_EQ(params, (std::vector<std::string>{"big", "q0", "q1", "q2", "q3"}));
  client->Close();
  ::close(peer);
}

// A socket whose writes, once done, wait until the test lets them return; it
// notes when the client closes it.
class HeldWriteConn : public Conn {
 public:
  explicit HeldWriteConn(int fd) : inner_(NewSocketConn(fd)) {}
  Status Close() override {
    // The signal is fired before the inner close, so the test learns that the client decided to
    // close, not that the closing has finished.
    closed.Fire();
    return inner_->Close();
  }
  Result<size_t> Read(char* buf, size_t size) override { return inner_->Read(buf, size); }
  Status SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    return inner_->SetWriteDeadline(deadline);
  }
  // The bytes go out before the wait, so the peer can have the whole request while the client
  // still considers the write in progress. The wait itself has no time limit, not even the write
  // deadline, so a test must fire release.
  Status Write(std::string_view data) override {
    Status s = inner_->Write(data);
    release.Wait();
    return s;
  }
  Signal release;
  Signal closed;

 private:
  std::shared_ptr<Conn> inner_;
};

// The peer reads a request and hangs up while the client's write of it has
// not yet returned: the reader fails the other waiters at once and leaves
// this one to its write, which succeeded; the call then fails with the read
// error too, not at its deadline.
TEST(StreamClientReadEnd, ACallWrittenAsThePeerHangsUpFailsWithTheReadError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int peer = fds[1];
  // The test keeps its own share of the connection to reach the two signals after the codec has
  // taken it.
  auto conn = std::make_shared<HeldWriteConn>(fds[0]);
  auto c = ClientOver(NewCodec(conn));
  ASSERT_TRUE(c) << c.error().Text();
  ClientPtr client = *c;
  Status result = Ok();
  std::thread caller([&] {
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(3));
    result = client->CallContext(ctx, nullptr, "m", One("x"));
    cancel();
  });
  char chunk[4096];
  std::string got;
  // A newline ends a request, so finding one means that the peer holds all of it and only the
  // return of the write is pending.
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(peer, chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    got.append(chunk, static_cast<size_t>(n));
  }
  ::close(peer);
  // The client closes the connection after its reader has seen the hang-up. Waiting for that first
  // makes sure that the write returns after the read error, which is the order under test.
  ASSERT_TRUE(conn->closed.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  auto start = std::chrono::steady_clock::now();
  conn->release.Fire();
  caller.join();
  // The call has a 3 s deadline, so ending within 1 s of the release means that it was failed by
  // the read error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "EOF");
  client->Close();
}

// A client on one end of a socket pair whose other end the test plays by
// hand: it reads the requests and writes what the peer says, when it says it.
class ScriptedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    auto c = ClientOver(NewCodec(NewSocketConn(fds[0])));
    ASSERT_TRUE(c) << c.error().Text();
    client = *c;
  }
  void TearDown() override {
    // A test may have closed the client already, which is fine because Close can be repeated.
    client->Close();
    ::close(peer);
  }

  // The next request the client wrote (null when none came within 10 s).
  json NextRequest() {
    // The 10 s limit applies to each poll, so a request that arrives in pieces may take longer in
    // total. A timeout, an end of stream and a read error all give null.
    for (size_t nl; (nl = pending.find('\n')) == std::string::npos;) {
      pollfd p{peer, POLLIN, 0};
      char chunk[4096];
      ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::read(peer, chunk, sizeof chunk) : -1;
      if (n <= 0) return nullptr;
      pending.append(chunk, static_cast<size_t>(n));
    }
    size_t nl = pending.find('\n');
    json req = json::parse(pending.substr(0, nl));
    // What follows the newline is kept, since one read can bring in several requests that later
    // calls must still return.
    pending.erase(0, nl + 1);
    return req;
  }
  // A failed ASSERT returns from this helper only, so the test body carries on after it.
  void PeerWrites(const std::string& text) {
    ASSERT_EQ(::write(peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The id is passed as json and not as a number, so it goes back in the form in which the request
  // carried it.
  static std::string Answer(const json& id, const json& result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() + "\n";
  }
  // A notification has no id; the client has to route it by the subscription name inside params.
  static std::string Notification(const std::string& sub, int value) {
    return json{{"jsonrpc", "2.0"},
                {"method", "nft_subscription"},
                {"params", {{"subscription", sub}, {"result", value}}}}
               .dump() +
           "\n";
  }
  // Calls "m" with `param` on a thread of its own.
  std::future<Status> CallAsync(std::string param, std::chrono::milliseconds timeout,
                                json* out = nullptr) {
    // The async policy guarantees a separate thread, so the test can play the peer meanwhile. The
    // param is copied, but out is a bare pointer and must stay alive until the future is ready.
    return std::async(std::launch::async, [this, param, timeout, out] {
      auto [ctx, cancel] = Context::Background().WithTimeout(timeout);
      auto s = client->CallContext(ctx, out ? Into(*out) : nullptr, "m", One(param));
      cancel();
      return s;
    });
  }

  int peer = -1;
  std::string pending;  // bytes read from the client, not yet a whole request
  ClientPtr client;
};

// The peer's notifications reach the subscriber while a call waits (its
// caller reads the connection), when one comes in the same write as that
// call's answer (left read ahead once the caller has its answer) and when
// no call waits at all.
TEST_F(ScriptedPeerTest, NotificationsArriveWhileACallWaitsAndWhenNoneDoes) {
  auto queue = std::make_shared<SubscriptionQueue<int>>();
  // Subscribe blocks until the peer answers, and this thread is the one that answers, so it has to
  // run elsewhere.
  auto subscribed = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
    auto sub = client->Subscribe(ctx, "nft", queue, One("news"));
    cancel();
    return sub;
  });
  json req = NextRequest();
  ASSERT_EQ(req["method"], "nft_subscribe");
  // The result of the subscribe request is the name that the later notifications carry.
  PeerWrites(Answer(req["id"], "0x1"));
  auto sub = subscribed.get();
  ASSERT_TRUE(sub) << sub.error().Text();

  json out;
  auto call = CallAsync("x", std::chrono::seconds(10), &out);
  req = NextRequest();
  ASSERT_EQ(req["method"], "m");
  PeerWrites(Notification("0x1", 1));
  EXPECT_EQ(queue->Receive(std::chrono::seconds(5)), 1);
  // A zero wait only asks for the state: the notification was delivered and the call is still
  // unanswered.
  EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Both lines go out in one write, so the client may read the notification along with the answer
  // and must not lose it when the caller leaves.
  PeerWrites(Answer(req["id"], "done") + Notification("0x1", 2));
  auto s = call.get();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(out, "done");
  EXPECT_EQ(queue->Receive(std::chrono::seconds(5)), 2);
  PeerWrites(Notification("0x1", 3));
  EXPECT_EQ(queue->Receive(std::chrono::seconds(5)), 3);
}

// Against a silent peer every caller gives up at its own deadline, whichever
// of them reads the connection meanwhile; the one left is answered, though
// the first half of its answer came before the others gave up.
TEST_F(ScriptedPeerTest, CallersGiveUpAtTheirDeadlinesAndTheReadingPassesOn) {
  struct Caller {
    std::string param;
    std::chrono::milliseconds timeout;
  };
  // The two short deadlines differ, so the duty of reading may have to change hands more than once
  // before the last caller is served.
  const Caller short_ones[] = {{"a", std::chrono::milliseconds(200)},
                               {"b", std::chrono::milliseconds(400)}};
  std::vector<std::future<Status>> gave_up;
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : short_ones) gave_up.push_back(CallAsync(c.param, c.timeout));
  json out;
  auto patient = CallAsync("c", std::chrono::seconds(10), &out);
  json patient_id;
  for (int i = 0; i < 3; ++i) {
    json req = NextRequest();
    ASSERT_TRUE(req.is_object());
    // The three threads may send in any order, so the patient caller's id is picked out by its
    // parameter.
    if (req["params"][0] == "c") patient_id = req["id"];
  }
  std::string answer = Answer(patient_id, "for c");
  // Half an answer is left in the stream on purpose: whoever is reading gives up in the middle of
  // a value, and the bytes already read must reach the next reader.
  PeerWrites(answer.substr(0, answer.size() / 2));
  for (size_t i = 0; i < gave_up.size(); ++i) {
    Status s = gave_up[i].get();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s) << short_ones[i].param;
    EXPECT_TRUE(s.error().Is(DeadlineExceeded())) << s.error().Text();
    // The clock started before the calls did, so the lower bound holds exactly. For "a" the
    // accepted range is from 200 ms to below 1.2 s.
    EXPECT_GE(took, short_ones[i].timeout);
    EXPECT_LT(took, short_ones[i].timeout + std::chrono::seconds(1)) << short_ones[i].param;
  }
  EXPECT_EQ(patient.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  PeerWrites(answer.substr(answer.size() / 2));
  Status s = patient.get();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(out, "for c");
}

// Close wakes a caller waiting on a silent peer (reading the connection
// itself or not) at once.
TEST_F(ScriptedPeerTest, CloseEndsACallInFlight) {
  auto call = CallAsync("x", std::chrono::seconds(20));
  // The request must have reached the peer first, or Close could come before the call and nothing
  // in flight would be tested.
  ASSERT_TRUE(NextRequest().is_object());
  auto start = std::chrono::steady_clock::now();
  client->Close();
  Status s = call.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrClientQuit())) << s.error().Text();
}

TEST(ClientDial, AddressForms) {
  auto ftp = DialContext(Context::Background(), "ftp://example/x", LogOptions{});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), R"(no known transport for URL scheme "ftp")");
  ::tavix::testing::TempDir dir("rpc-dial");
  auto missing = DialContext(Context::Background(), (dir / "none.sock").string(), LogOptions{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("dial unix ")) << missing.error().Text();
  // This makes a path of 5 + 104 = 109 characters, longer than the 108 bytes that Linux has for a
  // unix socket address.
  std::string long_path = "/tmp/" + std::string(104, 'x');
  EXPECT_FALSE(DialContext(Context::Background(), long_path, LogOptions{}));
}

// Runs the same client interface over HTTP, where every exchange is a request of its own and no
// connection has to be matched or redialed.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.AddUser({{"unique_id", "u1"}, {"first_name", "Ada"}});
    platform.ListenHttp();
    auto c = DialContext(Context::Background(), platform.HttpBaseUrl() + "/api/v1/internal/rpc",
                         LogOptions{});
    ASSERT_TRUE(c) << c.error().Text();
    client = *c;
  }
  SubstituteUserPlatform platform;
  ClientPtr client;
};

TEST_F(HttpClientTest, CallsAndStatusRules) {
  json out;
  ASSERT_TRUE(client->CallWithTimeOut(Into(out), "user_getUserInfoByUniqueId", One("u1")));
  EXPECT_EQ(out["first_name"], "Ada");
  auto req = platform.http().Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  // The body is compared as text, which fixes the order of the members as well. The id is 1
  // because this is the client's first call.
  EXPECT_EQ(req.body,
            R"({"jsonrpc":"2.0","id":1,"method":"user_getUserInfoByUniqueId","params":["u1"]})");

  struct Case {
    ScriptedResponse answer;
    std::string error;
  };
  // A single call reports the status line together with the body. An array is refused where one
  // message is expected, but a foreign id is accepted, because over HTTP the response already
  // belongs to its request.
  const Case cases[] = {
      {ScriptedResponse::Text(503, "busy"), "503 Service Unavailable busy"},
      {ScriptedResponse::Json(200, ""), "EOF"},
      {ScriptedResponse::Json(200, R"([{"jsonrpc":"2.0","id":2,"result":1}])"),
       "json: cannot decode a JSON array as a JSON-RPC message"},
      {ScriptedResponse::Json(200, R"({"jsonrpc":"2.0","id":1})"),
       "no result in JSON-RPC response"},
      {ScriptedResponse::Json(200, R"({"jsonrpc":"2.0","id":99,"result":"other id"})"), ""},
  };
  for (const auto& c : cases) {
    // The queued response replaces the platform's own answer for the next request only.
    platform.http().Enqueue(c.answer);
    json got;
    auto s = client->CallWithTimeOut(Into(got), "user_getUserInfoByUniqueId", One("u1"));
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(got, "other id");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

TEST_F(HttpClientTest, Batches) {
  platform.http().Enqueue(ScriptedResponse::Text(503, "busy"));
  std::vector<BatchElem> batch(1);
  batch[0] = {"user_getAllUserList", std::nullopt, nullptr, std::nullopt};
  auto s = client->BatchCall(batch);
  ASSERT_FALSE(s);
  // Unlike a single call, a batch reports the status line without the body.
  EXPECT_EQ(s.error().Text(), "503 Service Unavailable");
  json a, b;
  std::vector<BatchElem> two(2);
  two[0] = {"user_getUserInfoByUniqueId", One("u1"), Into(a), std::nullopt};
  two[1] = {"system_getOrgId", std::nullopt, Into(b), std::nullopt};
  // The queued 503 is used up by now, so the platform itself answers this batch.
  ASSERT_TRUE(client->BatchCall(two));
  EXPECT_EQ(a["unique_id"], "u1");
  EXPECT_EQ(b, "org-1");
}

TEST_F(HttpClientTest, DeadlineBoundsTheExchange) {
  platform.http().Enqueue(ScriptedResponse::Stall());
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto s = client->CallContext(ctx, nullptr, "user_syncDone", std::nullopt);
  ASSERT_FALSE(s);
  // Release comes after the call has returned, so it cannot be what ended the call.
  platform.http().Release();
}

}  // namespace
}  // namespace tavix::jsonrpc
