// Mutated streams through the value reader, the message parser and the
// handler's classification: nothing may crash, leak or read out of bounds,
// and every value the reader accepts must be valid JSON of bounded size.
#include <gtest/gtest.h>

#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/handler.h"
#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/test_streams.h"
#include "support/fuzz_driver.h"
#include "support/build_paths.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

TEST(ReaderFuzz, MutatedStreams) {
  ::tavix::testing::FuzzOptions options;
  options.budget = std::chrono::seconds(8);
  options.max_len = 8192;
  options.dictionary = {"\"jsonrpc\":\"2.0\"", "\"id\":", "\"method\":\"user_getUser\"",
                        "\"params\":[", "\"result\":", "\"error\":{\"code\":-32601,\"message\":\"\"}",
                        "\\u0000", "\\ud800", "1e999", "-0.0", "true", "null", "_subscribe",
                        "_unsubscribe", "_subscription"};
  ::tavix::testing::FuzzDriver driver(options);
  driver.AddSeedDir(std::string(TAVIX_SOURCE_DIR) + "/tests/lib/jsonrpc/reader_seeds");
  auto handler = Handler::New(Context::Background(), nullptr, nullptr);
  auto stats = driver.Run([&](std::string_view input) {
    size_t chunk = 1 + input.size() % 7;
    testing::ChunkConn conn(std::string(input), chunk);
    ValueReader reader(conn, 4096);
    for (int i = 0; i < 64; ++i) {
      auto v = reader.Next();
      if (!v) break;
      ASSERT_LE(v->size(), 4096u + 1);
      ASSERT_TRUE(CheckValue(*v)) << *v;
      auto [msgs, batch] = ParseMessage(*v);
      for (const auto& m : msgs) {
        // Re-encoding must give JSON that reads back as the same message.
        std::string again = m.Encode();
        ASSERT_TRUE(CheckValue(again)) << again;
        ASSERT_EQ(DecodeMessage(again).Encode(), again);
        (void)m.IsCall();
        (void)m.IsResponse();
        (void)m.Namespace();
        if (!m.IsSubscribe()) (void)handler->HandleCallMsg(Context::Background(), m);
      }
    }
  });
  EXPECT_GT(stats.runs, 100u);
}

}  // namespace
}  // namespace tavix::jsonrpc
