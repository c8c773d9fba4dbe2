// The loopback server with an in-process handler: request parts reach the
// handler, bodies are bounded, and a multipart body spills to a temporary file
// that goes with the request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "http/server.h"
#include "lib/log/logger.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace tavix::http {
namespace {

using tavix::testing::Curl;

struct Seen {
  std::mutex mu;
  std::string method, path, query, content_type;
  size_t body_size = 0;
  bool spilled = false;
  std::string spill_path;
};

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.body_limit = 1 << 20;
    options.memory_limit = 1 << 16;
    options.multipart_limit = 8 << 20;
    options.spill_dir = tmp_.path().string();
    server_ = NewServer(
        [this](api::Request& r, api::ResponseWriter& w) {
          std::lock_guard lock(seen_.mu);
          seen_.method = r.method;
          seen_.path = r.path;
          seen_.query = r.query;
          seen_.content_type = r.headers.Last("content-type") ? *r.headers.Last("content-type") : "";
          seen_.body_size = r.body.size();
          seen_.spilled = r.body.spilled();
          seen_.spill_path = r.body.spill_path();
          w.SetHeader("Content-Type", "text/plain");
          w.WriteHeader(202);
          w.Write("ok");
        },
        options, log::CreateDebugLogger("HttpServer"));
    ASSERT_TRUE(server_->Run(Context::Background()).has_value());
  }
  void TearDown() override { ASSERT_TRUE(server_->Shutdown(Context::Background()).has_value()); }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  tavix::testing::TempDir tmp_{"loopback"};
  Seen seen_;
  std::unique_ptr<Server> server_;
};

TEST_F(LoopbackServerTest, HandsTheRequestOn) {
  auto a = Curl(Url("/a/./b/../c//d/?x=1&y=%2B"), {"-X", "PUT", "-H", "Content-Type: application/json",
                                                   "--data", "{\"k\":1}"});
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "ok");
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.method, "PUT");
  EXPECT_EQ(seen_.path, "/a/c/d");
  EXPECT_EQ(seen_.query, "x=1&y=%2B");
  EXPECT_EQ(seen_.content_type, "application/json");
  EXPECT_EQ(seen_.body_size, 7u);
}

TEST_F(LoopbackServerTest, RefusesBodiesAboveTheLimit) {
  std::string big = (tmp_.path() / "big").string();
  { std::ofstream(big) << std::string(2 << 20, 'a'); }
  auto declared = Curl(Url("/x"), {"-H", "Content-Type: application/json", "--data-binary", "@" + big});
  EXPECT_EQ(declared.status, 413);
  auto chunked = Curl(Url("/x"), {"-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked",
                                  "--data-binary", "@" + big});
  EXPECT_EQ(chunked.status, 413);
}

TEST_F(LoopbackServerTest, MultipartBodySpillsAndIsRemoved) {
  std::string file = (tmp_.path() / "part.bin").string();
  { std::ofstream(file) << std::string(3 << 20, 'p'); }
  auto a = Curl(Url("/upload"), {"-F", "cert=@" + file});
  EXPECT_EQ(a.status, 202);
  std::lock_guard lock(seen_.mu);
  EXPECT_TRUE(seen_.spilled);
  EXPECT_GT(seen_.body_size, size_t{3} << 20);
  EXPECT_FALSE(seen_.spill_path.empty());
  EXPECT_FALSE(std::filesystem::exists(seen_.spill_path));
}

}  // namespace
}  // namespace tavix::http
