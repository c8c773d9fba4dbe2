#include "lib/jsonrpc/streamed_call.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/jsonrpc/errors.h"
#include "lib/jsonrpc/socket_conn.h"
#include "test_streams.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

using namespace std::chrono_literals;
using testing::ChunkConn;
using testing::SocketPair;

struct Outcome {
  Status status;
  std::vector<std::string> elements;
  std::vector<std::string> wholes;
};

Outcome CallOn(Conn& conn, const StreamedCallOptions& options = {}, int fail_at = -1) {
  Outcome out;
  out.status = StreamedCall(
      conn, "user_listSimpleUsers", std::string(R"([{"all_users":true}])"),
      [&](std::string_view raw) -> Status {
        if (static_cast<int>(out.elements.size()) == fail_at) return Fail("bad element");
        out.elements.emplace_back(raw);
        return Ok();
      },
      [&](std::string_view raw) -> Status {
        out.wholes.emplace_back(raw);
        return Ok();
      },
      options);
  return out;
}

// Answers read off the stream one byte at a time and in large reads alike:
// elements handed over as they end, other values dropped, the peer's errors
// and the ends of the stream reported.
TEST(StreamedCall, AnswersOfEveryShape) {
  struct Case {
    std::string stream;
    std::vector<std::string> elements;
    std::vector<std::string> wholes;
    std::string error;  // empty: the call succeeds
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":[{"a":[1,"]"]}, 2 ,"x\"",[],-0.5e3]})"
       "\n",
       {R"({"a":[1,"]"]})", "2", R"("x\"")", "[]", "-0.5e3"},
       {},
       ""},
      // Members in another order; blanks everywhere.
      {" { \"result\" : [ 1 ] , \"id\" : 1 , \"jsonrpc\" : \"2.0\" } ", {"1"}, {}, ""},
      // The peer's own call and an answer to another id go first, unread.
      {R"({"jsonrpc":"2.0","method":"note","params":[[9]]}[{"id":3}]7{"id":2,"result":[8]})"
       R"({"id":1,"result":[5]})",
       {"5"},
       {},
       ""},
      {R"({"id":1,"result":[]})", {}, {}, ""},
      {R"({"id":1,"result":null})", {}, {}, ""},
      {R"({"id":1,"result":{"k":[1]}})", {}, {R"({"k":[1]})"}, ""},
      {R"({"id":1,"error":{"code":-32000,"message":"down"}})", {}, {}, "down"},
      {R"({"id":null,"error":{"code":-32700,"message":"parse error"}})", {}, {}, "parse error"},
      {R"({"id":1})", {}, {}, "no result in JSON-RPC response"},
      {R"({"id":1,"result":[1,2)", {"1", "2"}, {}, "unexpected EOF"},
      {R"({"id":1,"result":[1 2]})", {"1"}, {}, "invalid character '2' after array element"},
      {R"({"id":1,"result":[1,]})", {"1"}, {}, "invalid character ']'"},
      {R"({"result":[1],"id":2})", {"1"}, {}, "an answer with id 2 to the call of id 1"},
      {"", {}, {}, "EOF"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{1} << 16}) {
      ChunkConn conn(c.stream, chunk);
      Outcome out = CallOn(conn);
      EXPECT_EQ(out.elements, c.elements) << c.stream;
      EXPECT_EQ(out.wholes, c.wholes) << c.stream;
      if (c.error.empty()) {
        EXPECT_TRUE(out.status) << c.stream << ": " << out.status.error().Text();
      } else {
        ASSERT_FALSE(out.status) << c.stream;
        EXPECT_NE(out.status.error().Text().find(c.error), std::string::npos)
            << c.stream << ": " << out.status.error().Text();
      }
    }
  }
  // The peer's error keeps its code.
  ChunkConn coded(R"({"id":1,"error":{"code":-32601,"message":"no such method"}})", 7);
  EXPECT_EQ(FindErrorCode(CallOn(coded).status.error()), -32601);
}

TEST(StreamedCall, ElementSinkErrorAndSizeLimitEndTheCall) {
  ChunkConn refused(R"({"id":1,"result":[1,2,3]})", 4);
  Outcome out = CallOn(refused, {}, 1);
  EXPECT_EQ(out.elements, std::vector<std::string>{"1"});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "bad element");

  ChunkConn large(R"({"id":1,"result":["12345678","1234567890"]})", 64);
  out = CallOn(large, {.limit = 10});
  EXPECT_EQ(out.elements, std::vector<std::string>{R"("12345678")"});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "JSON value larger than 10 bytes");
}

// The peer on the other end of a socket pair: reads the request line, then
// runs `answer`.
class Peer {
 public:
  template <typename F>
  explicit Peer(std::shared_ptr<Conn> conn, F answer)
      : conn_(std::move(conn)), thread_([this, answer] {
          char c = 0;
          while (true) {
            auto n = conn_->Read(&c, 1);
            if (!n || *n == 0) return;
            if (c == '\n') break;
            request_ += c;
          }
          answer(*conn_);
        }) {}
  ~Peer() {
    thread_.join();
    (void)conn_->Close();
  }
  const std::string& request() const { return request_; }  // once the call returned

 private:
  std::shared_ptr<Conn> conn_;
  std::string request_;
  std::thread thread_;
};

// An answer three times as long in coming as the idle wait is read whole as
// long as it keeps coming; a peer that stops, before the answer or within
// it, fails the call after the idle wait.
TEST(StreamedCall, WaitsOnProgressNotOnTheWholeAnswer) {
  const StreamedCallOptions options{.idle = 300ms};
  {
    auto [mine, theirs] = SocketPair();
    Peer peer(theirs, [](Conn& c) {
      (void)c.Write(R"({"jsonrpc":"2.0","id":1,"result":[)");
      for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(75ms);  // the peer's pace: a quarter of the idle wait
        (void)c.Write(std::to_string(i) + (i < 11 ? "," : "]}\n"));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    Outcome out = CallOn(*mine, options);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * options.idle);
    ASSERT_TRUE(out.status) << out.status.error().Text();
    EXPECT_EQ(out.elements.size(), 12u);
    EXPECT_EQ(out.elements.back(), "11");
    (void)mine->Close();
    EXPECT_EQ(
        peer.request(),
        R"({"jsonrpc":"2.0","id":1,"method":"user_listSimpleUsers","params":[{"all_users":true}]})");
  }
  for (const std::string head : {"", R"({"id":1,"result":[{"unique_id":"u1"},)"}) {
    auto [mine, theirs] = SocketPair();
    Peer peer(theirs, [head](Conn& c) {
      if (!head.empty()) (void)c.Write(head);
    });
    Outcome out = CallOn(*mine, options);
    ASSERT_FALSE(out.status) << head;
    EXPECT_TRUE(out.status.error().Is(ErrIOTimeout())) << out.status.error().Text();
    EXPECT_EQ(out.elements.size(), head.empty() ? 0u : 1u);
    (void)mine->Close();
  }
}

}  // namespace
}  // namespace tavix::jsonrpc
