/*
 * Checks the layers below the client: encoding and parsing messages, cutting a byte stream into
 * JSON values, reading and writing with deadlines, and turning raw params into typed arguments.
 * Socket pairs stand in for a live connection, while ChunkConn replays fixed bytes in reads of a
 * chosen size, so values get cut at awkward places. A ValueReader finds the end of each value, a
 * codec built on it turns the value into messages, and the parse functions are also tested
 * directly. Many expectations compare exact text, because ids, params and results must pass
 * through unchanged.
 */
#include "lib/jsonrpc/codec.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "lib/jsonrpc/args.h"
#include "lib/jsonrpc/args_json.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/message.h"
#include "lib/jsonrpc/test_streams.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

using testing::ChunkConn;
using testing::SocketPair;

// Both id and params are raw JSON text, so a string id needs its quotes inside the argument.
Message Call(std::string id, std::string method, std::string params) {
  Message m;
  m.version = "2.0";
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

TEST(Codec, IdsAndParamsRoundTripByteForByte) {
  auto [a, b] = SocketPair();
  auto writer = NewCodec(a);
  auto reader = NewCodec(b);
  // Ids are kept as text and never normalised: 5, "5" and 5.0 stay three different ids. The params
  // keep their spacing and number forms too, such as 2.50 and -0.
  const std::vector<Message> sent = {
      Call("5", "user_getUser", "[1, {\"a\" : 2.50}]"),
      Call("\"5\"", "user_getUser", "[\"x\"]"),
      Call("5.0", "user_getUser", "[1e3,-0]"),
  };
  // All three are written before anything is read, which works because they are small enough for
  // the socket's buffer.
  for (const auto& m : sent) ASSERT_TRUE(writer->WriteMessage(Context::Background(), m));
  for (const auto& m : sent) {
    auto got = reader->ReadBatch();
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_FALSE(got->is_batch);
    ASSERT_EQ(got->messages.size(), 1u);
    EXPECT_EQ(got->messages[0].id, m.id);
    EXPECT_EQ(got->messages[0].params, m.params);
    EXPECT_EQ(got->messages[0].Encode(), m.Encode());
  }
}

TEST(Codec, WritesCompactMessagesWithTheWireEscaping) {
  Message n;
  n.version = "2.0";
  n.method = "user_syncDone";
  EXPECT_EQ(n.Encode(), R"({"jsonrpc":"2.0","method":"user_syncDone"})");
  // Unset params are left out of the message, but an encoded empty array is a value and is sent as
  // [].
  n.params = EncodeValue(Value::array());
  EXPECT_EQ(n.Encode(), R"({"jsonrpc":"2.0","method":"user_syncDone","params":[]})");

  // Covers the characters escaped on the wire (<, >, & and the two Unicode line separators) and
  // shows that object members keep their insertion order, z before a.
  Value args =
      Value::array({"a<b>&c\u2028\u2029", 1.5, nullptr, Value::object({{"z", 1}, {"a", true}})});
  EXPECT_EQ(EncodeValue(args),
            R"(["a\u003cb\u003e\u0026c\u2028\u2029",1.5,null,{"z":1,"a":true}])");

  Message e;
  e.version = "2.0";
  e.id = "1";
  // The empty message is still written out, while the empty third field is not. Read back as an
  // error, the text is built from the code instead.
  e.error = JsonError{-32601, "", ""};
  EXPECT_EQ(e.Encode(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":""}})");
  Error err = FromJsonError(*e.error);
  EXPECT_EQ(err.Text(), "json-rpc error -32601");
  EXPECT_EQ(ErrorCode(err), -32601);

  // Each message is one line.
  auto [a, b] = SocketPair();
  auto writer = NewCodec(a);
  ASSERT_TRUE(writer->WriteMessage(Context::Background(), n));
  ASSERT_TRUE(writer->WriteMessage(Context::Background(), e));
  std::string wire(256, '\0');
  size_t got = 0;
  // The extra 2 counts the newline after each message. A stream read may return only part of them,
  // hence the loop; the buffer of 256 bytes is larger than both lines together.
  while (got < n.Encode().size() + e.Encode().size() + 2) {
    auto r = b->Read(wire.data() + got, wire.size() - got);
    ASSERT_TRUE(r && *r > 0);
    got += *r;
  }
  wire.resize(got);
  EXPECT_EQ(wire, n.Encode() + "\n" + e.Encode() + "\n");
}

TEST(Codec, ErrorMessages) {
  // An ordinary error gets the general code -32000, while one that brings its own code, like the
  // next, keeps it. Both have a null id, as they answer no particular request.
  EXPECT_EQ(ErrorMessage(Error::New("boom")).Encode(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"boom"}})");
  EXPECT_EQ(
      ErrorMessage(MethodNotFoundError("user_listSimpleUsers")).Encode(),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"the method user_listSimpleUsers does not exist/is not available"}})");
  EXPECT_EQ(SubscriptionNotFoundError("user", "new\"Heads").Text(),
            R"(no "new\"Heads" subscription in user namespace)");
}

TEST(Codec, ReadsValuesWithOrWithoutSeparators) {
  struct Case {
    std::string wire;
    size_t chunk;
  };
  // Six values, some touching and some separated by spaces or a line break. The 7, "x" and null
  // are valid JSON but not objects, so each gives a message with an empty id and not an error.
  const std::string two = R"({"id":1,"result":"a"}{"id":2,"result":7}  7  [{"id":3}]
 "x"null)";
  // Whole, byte by byte and in threes: the result must not depend on where the reads cut the
  // stream.
  for (const auto& c : {Case{two, 64 * 1024}, Case{two, 1}, Case{two, 3}}) {
    auto conn = std::make_shared<ChunkConn>(c.wire, c.chunk);
    auto codec = NewCodec(conn);
    std::vector<std::string> ids;
    std::vector<bool> batches;
    while (true) {
      auto got = codec->ReadBatch();
      if (!got) {
        EXPECT_TRUE(got.error().Is(ErrEndOfStream())) << got.error().Text();
        break;
      }
      batches.push_back(got->is_batch);
      for (auto& m : got->messages) ids.push_back(m.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "", "3", "", ""})) << "chunk " << c.chunk;
    EXPECT_EQ(batches, (std::vector<bool>{false, false, false, true, false, false}));
  }
}

TEST(Codec, ValueSplitAcrossManySmallReads) {
  std::string big =
      Call("77", "user_addUser", EncodeValue(Value::array({std::string(5000, 'q')}))).Encode();
  auto conn = std::make_shared<ChunkConn>(big, 1);
  ValueReader reader(*conn);
  auto v = reader.Next();
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, big);
  // With one byte per read, there must be at least as many reads as the value has bytes.
  EXPECT_GT(conn->reads(), big.size() - 1);
}

// Values small and large (a large one leaves with the reader's buffer) one
// after the other, read whole and in order whatever the reads' sizes; a value
// that ends a read keeps the bytes after it for the next one.
TEST(Codec, LargeAndSmallValuesInOneStream) {
  const std::vector<std::string> values = {
      "1",
      "[\"" + std::string(70000, 'a') + "\"]",
      "{\"id\":2}",
      "\"" + std::string(200000, 'b') + "\"",
      "[\"" + std::string(65536, 'c') + "\"]",
      "true",
  };
  std::string wire;
  for (const auto& v : values) wire += "  " + v + "\n";
  // Reads of 7 bytes cut every longer value, reads of 65536 end inside the large ones, and the
  // last size delivers the whole stream at once.
  for (size_t chunk : {size_t{7}, size_t{65536}, wire.size()}) {
    ChunkConn conn(wire, chunk);
    ValueReader reader(conn);
    for (const auto& want : values) {
      auto got = reader.Next();
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, want) << "chunk " << chunk << ", a value of " << want.size();
    }
    EXPECT_FALSE(reader.Next());
  }
}

TEST(Codec, ReadErrors) {
  struct Case {
    std::string wire;
    std::string error;
    bool syntax;
  };
  // A stream that ends between values gives EOF, one that ends inside a value gives unexpected
  // EOF, and neither counts as a syntax error. A lone "-" is the second kind, since digits could
  // still follow.
  const Case cases[] = {
      {"", "EOF", false},
      {"   \n", "EOF", false},
      {R"({"id":1)", "unexpected EOF", false},
      {"-", "unexpected EOF", false},
      {"{]", "invalid character ']' looking for beginning of object key string", true},
      {"[1,]", "invalid character ']' looking for beginning of value", true},
      {"{\"a\"1}", "invalid character '1' after object key", true},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", true},
      {"tru ", "invalid character ' ' in literal true (expecting 'e')", true},
      {std::string(kMaxJsonDepth + 1, '['), "exceeded max depth", true},
  };
  for (const auto& c : cases) {
    ChunkConn conn(c.wire, 2);
    ValueReader reader(conn);
    auto v = reader.Next();
    ASSERT_FALSE(v) << c.wire;
    EXPECT_EQ(v.error().Text(), c.error) << c.wire;
    EXPECT_EQ(IsSyntaxError(v.error()), c.syntax) << c.wire;
  }
}

TEST(Codec, ValueOverTheLimitIsRefused) {
  // The wire holds 2004 + 8 = 2012 bytes, which would take 21 reads of 100. Passing the limit of
  // 1024 takes 11, so fewer than 20 reads shows that the rest was left alone.
  std::string wire = "[\"" + std::string(2000, 'x') + "\"]{\"id\":1}";
  ChunkConn conn(wire, 100);
  ValueReader reader(conn, 1024);
  auto v = reader.Next();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "JSON value larger than 1024 bytes");
  EXPECT_LT(conn.reads(), 20u);  // stopped reading at the limit
}

TEST(Codec, BatchDetection) {
  struct Case {
    std::string raw;
    bool batch;
    size_t count;
  };
  // The first character after any white space decides whether this is a batch. Elements that are
  // not objects still take a place, so [3,{...},null] counts three.
  const Case cases[] = {
      {"[]", true, 0},
      {R"([{"id":1,"result":1}])", true, 1},
      {" \t\r\n [ ]", true, 0},
      {R"({"id":1})", false, 1},
      {"null", false, 1},
      {"7", false, 1},
      {R"([3,{"id":2,"result":1},null])", true, 3},
  };
  for (const auto& c : cases) {
    auto [msgs, batch] = ParseMessage(c.raw);
    EXPECT_EQ(batch, c.batch) << c.raw;
    EXPECT_EQ(msgs.size(), c.count) << c.raw;
  }
  auto [msgs, batch] = ParseMessage(R"([3,{"id":2,"result":1}])");
  ASSERT_EQ(msgs.size(), 2u);
  // A value that is no object becomes an empty message, keeping its position in the batch.
  EXPECT_EQ(msgs[0].Encode(), "{}");
  EXPECT_EQ(msgs[1].id, "2");
  EXPECT_EQ(ParseMessage("7").first[0].Encode(), "{}");
}

// A value handed over whole reads as the same messages, a large result
// among members before and after it too.
TEST(Codec, AnOwnedValueParsesAsItsText) {
  const std::string big = "[" + std::string(100 << 10, '1') + "]";
  const std::string cases[] = {
      R"({"id":1,"result":[1,2]})",
      R"([{"id":1,"result":1},{"id":2,"error":{"code":1,"message":"m"}}])",
      "7",
      R"( {"jsonrpc":"2.0","id":"a","result":)" + big + R"(,"error":null} )",
      R"({"result":)" + big + R"(,"id":9})",
  };
  for (const auto& raw : cases) {
    // The plain parser sets the expected outcome, so both ways of parsing are held to the same
    // messages.
    auto [want, want_batch] = ParseMessage(raw);
    auto [got, got_batch] = ParseOwnedMessage(raw);
    // Some of the inputs are over 100 KB, so failures show just the first 40 characters.
    EXPECT_EQ(got_batch, want_batch) << raw.substr(0, 40);
    ASSERT_EQ(got.size(), want.size()) << raw.substr(0, 40);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Encode(), want[i].Encode()) << raw.substr(0, 40);
    }
  }
  EXPECT_EQ(ParseOwnedMessage(R"({"result":)" + big + "}").first[0].result, big);
}

TEST(Codec, WriteHonoursTheDeadline) {
  auto [a, b] = SocketPair();  // nobody reads b
  auto writer = NewCodec(a);
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  // 2 MiB do not fit the socket's buffer, so with no reader the write stalls until its 100 ms are
  // over.
  Message m = Call("1", "user_addUser", EncodeValue(Value::array({std::string(2 << 20, 'x')})));
  auto status = writer->WriteMessage(ctx, m);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrIOTimeout()));
  cancel();
  // A second writer waits for the write lock, not forever for the peer.
  writer->Close();
  EXPECT_TRUE(writer->Closed().Fired());
  // The context here has no deadline, so the write has to fail because the codec is closed.
  EXPECT_FALSE(writer->WriteMessage(Context::Background(), Call("2", "a_b", "")));
  writer->Close();
}

TEST(Codec, ClosingWakesABlockedReader) {
  auto [a, b] = SocketPair();
  auto reader = NewCodec(b);
  std::thread t([&] { EXPECT_FALSE(reader->ReadBatch()); });
  // Yielding makes it likely, not certain, that the reader is already blocked. The read must fail
  // in either order, so the test holds both ways.
  std::this_thread::yield();
  reader->Close();
  t.join();
}

// A read with a deadline gives up at it, keeping the value begun for the
// next read to finish, wherever the value was cut; a read without one then
// waits for the peer again.
TEST(Codec, ReadBeforeADeadlineKeepsTheValueBegun) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  auto [a, b] = SocketPair();
  auto reader = NewCodec(b);
  ASSERT_TRUE(reader->CanReadBefore());
  const std::string wire = R"({"jsonrpc":"2.0","id":7,"result":[1,"a b",-2.5]})";
  // The cuts leave nothing sent, only the opening brace, half of the value, and all but its
  // closing brace.
  for (size_t cut : {size_t{0}, size_t{1}, wire.size() / 2, wire.size() - 1}) {
    if (cut > 0) {
      ASSERT_TRUE(a->Write(wire.substr(0, cut)));
    }
    auto start = steady_clock::now();
    auto got = reader->ReadBatchBefore(start + milliseconds(50));
    ASSERT_FALSE(got) << cut;
    EXPECT_TRUE(got.error().Is(ErrIOTimeout())) << got.error().Text();
    EXPECT_GE(steady_clock::now() - start, milliseconds(50));
    // Sends just the missing part: the next read succeeds only if the bytes taken before the
    // timeout were kept.
    ASSERT_TRUE(a->Write(wire.substr(cut) + "\n"));
    got = reader->ReadBatchBefore(steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(got) << cut << ": " << got.error().Text();
    ASSERT_EQ(got->messages.size(), 1u);
    EXPECT_EQ(got->messages[0].id, "7");
    EXPECT_EQ(got->messages[0].result, R"([1,"a b",-2.5])");
  }
  // Only the last newline is left in the stream, and white space alone is no value, so this read
  // times out.
  ASSERT_FALSE(reader->ReadBatchBefore(steady_clock::now() + milliseconds(1)));
  // An earlier deadline must not linger on the connection: after 100 ms this read, which has none,
  // is still waiting.
  auto untimed = std::async(std::launch::async, [&] { return reader->ReadBatch(); });
  EXPECT_EQ(untimed.wait_for(milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(a->Write(wire));
  auto got = untimed.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->messages[0].id, "7");

  // Streams that cannot wait with a deadline give codecs that cannot either.
  auto chunks = std::make_shared<ChunkConn>(wire, 4);
  EXPECT_FALSE(NewCodec(chunks)->CanReadBefore());
  auto framed =
      NewFuncCodec(chunks, LineEncoder(chunks.get()), [] { return Result<std::string>("1"); });
  EXPECT_FALSE(framed->CanReadBefore());
}

struct Record {
  std::string name;
};
// It has to stand in the same namespace as Record, where the JSON library finds it by
// argument-dependent lookup. A missing name gives an empty string.
void from_json(const nlohmann::json& j, Record& r) { r.name = j.value("name", ""); }

TEST(Args, PositionalArguments) {
  // The int is required and the Record optional, so success gives two slots even for [1], with the
  // second one empty.
  const std::vector<ArgSpec> params = {JsonArg<int>(), JsonArg<Record>(true)};
  struct Case {
    std::string raw;
    std::string error;  // empty: success
  };
  // An absent list, null and [] all lack the required argument, but [null] supplies one, which
  // becomes 0. Errors are compared by prefix, as the text after "invalid argument 0: " depends on
  // the conversion.
  const Case cases[] = {
      {"", "missing value for required argument 0"},
      {"null", "missing value for required argument 0"},
      {"[]", "missing value for required argument 0"},
      {"[1]", ""},
      {"[null]", ""},
      {R"([1, {"name":"x"}])", ""},
      {"[1, {}, 2]", "too many arguments, want at most 2"},
      {R"(["x"])", "invalid argument 0: "},
      {R"({"a":1})", "non-array args"},
  };
  for (const auto& c : cases) {
    auto got = ParsePositionalArguments(c.raw, params);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().Text();
      ASSERT_EQ(got->size(), 2u);
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.raw << ": " << got.error().Text();
    }
  }
  auto one = ParsePositionalArguments("[1]", params);
  EXPECT_EQ(std::any_cast<int>((*one)[0]), 1);
  EXPECT_FALSE((*one)[1].has_value());
  auto zero = ParsePositionalArguments("[null]", params);
  EXPECT_EQ(std::any_cast<int>((*zero)[0]), 0);
}

TEST(Args, SubscriptionName) {
  // Only the first element has to be a string; what follows it is of no concern here.
  EXPECT_EQ(ParseSubscriptionName(R"(["newHeads", {"x":1}, 3])").value(), "newHeads");
  EXPECT_EQ(ParseSubscriptionName("[1]").error().Text(),
            "expected subscription name as first argument");
  EXPECT_EQ(ParseSubscriptionName("{}").error().Text(), "non-array args");
}

}  // namespace
}  // namespace tavix::jsonrpc
