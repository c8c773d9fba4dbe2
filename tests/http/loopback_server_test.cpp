// The loopback server with an in-process handler: request parts reach the
// handler, bodies are bounded (each, and all held at once), a multipart body
// spills to a temporary file that goes with the request, HEAD answers have no
// body, malformed requests are answered 400, and open connections are capped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/form.h"
#include "api/json_reader.h"
#include "http/server.h"
#include "lib/log/logger.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace tavix::http {
namespace TAVIX_TEST_UNIT {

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
  void SetUp() override { Start(DefaultOptions()); }

  ServerOptions DefaultOptions() {
    ServerOptions options;
    options.body_limit = 1 << 20;
    options.memory_limit = 1 << 16;
    options.multipart_limit = 8 << 20;
    options.spill_dir = tmp_.path().string();
    return options;
  }

  // (Re)starts the server with `options`.
  void Start(ServerOptions options) {
    if (server_) ASSERT_TRUE(server_->Shutdown(Context::Background()).has_value());
    server_ = NewServer(
        [this](api::Request& r, api::ResponseWriter& w) {
          if (r.path == "/json") {
            auto v = api::ReadJsonBody(r.body);
            w.SetHeader("Content-Type", "text/plain");
            w.WriteHeader(v ? 200 : 422);
            w.Write(v ? std::string(v->KindName()) : v.error().Text());
            return;
          }
          if (r.path == "/hold") {
            // Waits until released, as a handler waiting on a peer.
            std::unique_lock lock(hold_mu_);
            ++holding_;
            hold_cv_.notify_all();
            hold_cv_.wait(lock, [&] { return released_; });
          }
          // "/quiet" answers without reading the body, as a refusal would.
          std::string type = r.headers.Last("content-type") ? *r.headers.Last("content-type") : "";
          bool spilled = false;
          std::string spill_path;
          size_t size = 0;
          if (r.path == "/upload") {
            auto form = api::ParseMultipart(r.body, type, 1 << 16, tmp_.path().string());
            if (!form) {
              w.WriteHeader(400);
              w.Write(form.error().Text());
              return;
            }
            for (const auto& f : form->files) {
              size += f.data->size();
              spilled = spilled || f.data->spilled();
              spill_path = f.data->spill_path();
            }
          } else if (r.path != "/quiet") {
            auto all = r.body.ReadAll();
            if (!all) {
              w.WriteHeader(400);
              w.Write(all.error().Text());
              return;
            }
            size = all->size();
          }
          std::lock_guard lock(seen_.mu);
          seen_.method = r.method;
          seen_.path = r.path;
          seen_.query = r.query;
          seen_.content_type = type;
          seen_.body_size = size;
          seen_.spilled = spilled;
          seen_.spill_path = spill_path;
          w.SetHeader("Content-Type", "text/plain");
          w.WriteHeader(202);
          w.Write("ok");
        },
        options, log::CreateDebugLogger("HttpServer"));
    ASSERT_TRUE(server_->Run(Context::Background()).has_value());
  }
  void TearDown() override {
    Release();
    ASSERT_TRUE(server_->Shutdown(Context::Background()).has_value());
  }
  // Lets every "/hold" request end.
  void Release() {
    std::lock_guard lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }
  // Waits until `n` "/hold" requests are in their handler.
  void AwaitHolding(int n) {
    std::unique_lock lock(hold_mu_);
    hold_cv_.wait(lock, [&] { return holding_ >= n; });
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Sends `request` on a new connection and reads until the server closes it
  // (or 10 s pass).
  std::string Exchange(const std::string& request) {
    int fd = Connect();
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string out = ReadUntilClosed(fd);
    close(fd);
    return out;
  }

  static std::string ReadUntilClosed(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  tavix::testing::TempDir tmp_{"loopback"};
  Seen seen_;
  std::mutex hold_mu_;  // guards holding_ and released_
  std::condition_variable hold_cv_;
  int holding_ = 0;
  bool released_ = false;
  std::unique_ptr<Server> server_;
};

TEST_F(LoopbackServerTest, HandsTheRequestOn) {
  auto a = Curl(Url("/a/./b/../c//d/?x=1&y=%2B"),
                {"-X", "PUT", "-H", "Content-Type: application/json", "--data", "{\"k\":1}"});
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
  auto declared =
      Curl(Url("/x"), {"-H", "Content-Type: application/json", "--data-binary", "@" + big});
  EXPECT_EQ(declared.status, 413);
  auto chunked = Curl(Url("/x"), {"-H", "Content-Type: application/json", "-H",
                                  "Transfer-Encoding: chunked", "--data-binary", "@" + big});
  EXPECT_EQ(chunked.status, 413);
}

TEST_F(LoopbackServerTest, MultipartBodySpillsAndIsRemoved) {
  std::string file = (tmp_.path() / "part.bin").string();
  { std::ofstream(file) << std::string(3 << 20, 'p'); }
  auto a = Curl(Url("/upload"), {"-F", "cert=@" + file});
  EXPECT_EQ(a.status, 202);
  std::lock_guard lock(seen_.mu);
  EXPECT_TRUE(seen_.spilled);
  EXPECT_EQ(seen_.body_size, size_t{3} << 20);
  EXPECT_FALSE(seen_.spill_path.empty());
  EXPECT_FALSE(std::filesystem::exists(seen_.spill_path));
}

// Spilled parts count against the disk budget: beyond it the request is
// answered 503 with "Retry-After" and its files are gone.
TEST_F(LoopbackServerTest, SpilledPartsAreBoundedByTheDiskBudget) {
  auto options = DefaultOptions();
  options.body_disk_budget = 1 << 20;
  Start(options);
  tavix::testing::TempDir files("loopback-files");
  std::string file = (files.path() / "part.bin").string();
  { std::ofstream(file) << std::string(3 << 20, 'p'); }
  auto a = Curl(Url("/upload"), {"-F", "cert=@" + file});
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(a.headers["retry-after"], "1");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  EXPECT_EQ(api::BodyLedger::DiskInUse(), 0u);
  { std::ofstream(file, std::ios::trunc) << std::string(512 << 10, 'p'); }
  EXPECT_EQ(Curl(Url("/upload"), {"-F", "cert=@" + file}).status, 202);
}

// A body the handler does not read is not read: a small one is dropped so the
// connection serves the next request; one the client holds back until "100
// Continue" is never asked for, and the connection closes after the answer.
TEST_F(LoopbackServerTest, BodiesTheHandlerDoesNotReadAreNotRead) {
  std::string out = Exchange(
      "POST /quiet HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
      "GET /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 202", 0), 0u) << out;
  EXPECT_NE(out.find("HTTP/1.1 202", 5), std::string::npos) << out;
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.path, "/y");
  }
  out = Exchange(
      "POST /quiet HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 4194304\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 202", 0), 0u) << out;
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

// Handlers that wait hold their own thread only; beyond the bound on
// threads, requests wait for their turn and are all answered.
TEST_F(LoopbackServerTest, WaitingHandlersHoldOnlyTheirThread) {
  struct Case {
    int max_threads;
    int holds;
    bool others_served;  // while the holds wait
  };
  for (const Case& c : {Case{256, 16, true}, Case{4, 3, false}}) {
    SCOPED_TRACE(c.max_threads);
    auto options = DefaultOptions();
    options.threads = 2;
    options.max_threads = c.max_threads;
    Start(options);
    {
      std::lock_guard lock(hold_mu_);
      holding_ = 0;
      released_ = false;
    }
    std::vector<int> held;
    for (int i = 0; i < c.holds; ++i) {
      held.push_back(Connect());
      ASSERT_GE(held.back(), 0);
      std::string req = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      ASSERT_EQ(write(held.back(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
    }
    AwaitHolding(std::min(c.holds, c.max_threads - 2));
    int other = Connect();
    std::string req = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(other, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    pollfd p{other, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, c.others_served ? 5000 : 300), c.others_served ? 1 : 0);
    Release();
    held.push_back(other);
    for (int fd : held) {
      std::string answer = ReadUntilClosed(fd);
      close(fd);
      EXPECT_EQ(answer.rfind("HTTP/1.1 202", 0), 0u) << answer;
    }
  }
}

// A header that stops coming and a kept connection left idle are closed
// once their time limits pass, and not before.
TEST_F(LoopbackServerTest, SlowHeadersAndIdleConnectionsAreClosedAfterTheirLimits) {
  auto options = DefaultOptions();
  options.header_timeout = std::chrono::milliseconds(400);
  options.idle_timeout = std::chrono::milliseconds(600);
  Start(options);
  struct Case {
    const char* name;
    std::string sent;
    std::string answered;  // how the answer begins, empty for none
  };
  const Case cases[] = {
      {"header cut short", "GET /x HTTP/1.1\r\nHost: x\r\n", ""},
      {"idle after an answer", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 202"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_EQ(write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    std::string got = ReadUntilClosed(fd);
    const auto closed_after = std::chrono::steady_clock::now() - sent_at;
    close(fd);
    EXPECT_EQ(got.rfind(c.answered, 0), 0u) << got;
    if (c.answered.empty()) EXPECT_TRUE(got.empty()) << got;
    EXPECT_GE(closed_after, std::chrono::milliseconds(350));
    EXPECT_LT(closed_after, std::chrono::seconds(5));
  }
  // Serving goes on.
  EXPECT_EQ(Curl(Url("/x")).status, 202);
}

// The answer to HEAD has the headers of the full answer and no body, so the
// next answer on the connection is read as such.
TEST_F(LoopbackServerTest, HeadAnswersCarryNoBody) {
  std::string out = Exchange(
      "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string first = out.substr(0, out.find("\r\n\r\n") + 4);
  EXPECT_EQ(first.rfind("HTTP/1.1 202", 0), 0u) << out;
  EXPECT_NE(first.find("Content-Length: 2\r\n"), std::string::npos) << out;
  EXPECT_NE(first.find("Content-Type: text/plain\r\n"), std::string::npos) << out;
  std::string rest = out.substr(first.size());
  EXPECT_EQ(rest.rfind("HTTP/1.1 202", 0), 0u) << out;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nok")) << out;
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.path, "/y");
}

// A request the parser cannot read is answered 400 with the error envelope,
// and the connection is closed.
TEST_F(LoopbackServerTest, MalformedRequestsAreAnswered400) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad chunk size",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"no version", "GET /x\r\nHost: x\r\n\r\n"},
      {"space before the colon", "GET /x HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"two lengths",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    std::string out = Exchange(request);
    EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
    EXPECT_NE(out.find("Content-Type: application/json"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"code":400,"message":"malformed request: )"), std::string::npos) << out;
  }
  // The absolute form is routed by its path.
  std::string out = Exchange(
      "GET http://example.com/a/./b?x=1 HTTP/1.1\r\nHost: example.com\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 202", 0), 0u) << out;
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.path, "/a/b");
  EXPECT_EQ(seen_.query, "x=1");
}

// JSON nested past the reader's bound is refused; the server goes on. The
// body (deep enough to overflow a stack that followed it) stays within what
// the server reads to its end after answering: the answer to a longer one
// comes before its end, and the close that follows can reset the connection
// before a slow client has read that answer.
TEST_F(LoopbackServerTest, DeeplyNestedBodyIsRefusedAndServingGoesOn) {
  std::string body = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string file = (tmp_.path() / "deep.json").string();
  { std::ofstream(file) << body; }
  auto options = DefaultOptions();
  options.body_limit = 4 << 20;
  Start(options);
  auto deep =
      Curl(Url("/json"), {"-H", "Content-Type: application/json", "--data-binary", "@" + file});
  EXPECT_EQ(deep.status, 422);
  EXPECT_EQ(deep.body, "JSON nested deeper than 64 levels");
  auto next =
      Curl(Url("/json"), {"-H", "Content-Type: application/json", "--data", R"({"a":[1]})"});
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "object");
}

// Bodies above 1 MiB count against one budget: a request that would pass it
// is answered 503 with "Retry-After" before its body is read; the budget
// comes back when the request ends.
TEST_F(LoopbackServerTest, BodiesHeldAtOnceAreBounded) {
  auto options = DefaultOptions();
  options.body_limit = 8 << 20;
  options.body_budget = 3 << 20;
  Start(options);
  const size_t size = 2 << 20;
  int held = Connect();
  ASSERT_GE(held, 0);
  std::string head =
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(held, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string half(size / 2, 'a');
  ASSERT_EQ(write(held, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // The first body is counted once its handler starts reading it: a second
  // body counted before it would have the first one refused instead. Then
  // poll until the second one meets the budget.
  for (int i = 0; i < 1000 && api::BodyLedger::MemoryInUse() < size; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(api::BodyLedger::MemoryInUse(), size);
  std::string refused;
  for (int i = 0; i < 200 && refused.find("HTTP/1.1 503") != 0; ++i) {
    refused = Exchange("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n");
  }
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  // Small bodies do not count.
  auto small = Curl(Url("/x"), {"--data-binary", std::string(1000, 'b')});
  EXPECT_EQ(small.status, 202);
  ASSERT_EQ(write(held, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  std::string answer = ReadUntilClosed(held);
  close(held);
  EXPECT_EQ(answer.rfind("HTTP/1.1 202", 0), 0u) << answer;
  std::string big = (tmp_.path() / "big").string();
  { std::ofstream(big) << std::string(size, 'c'); }
  auto after = Curl(Url("/x"), {"--data-binary", "@" + big});
  EXPECT_EQ(after.status, 202);
}

// Beyond the cap, a new connection closes the longest-idle one instead of
// waiting behind it.
TEST_F(LoopbackServerTest, OpenConnectionsAreCapped) {
  auto options = DefaultOptions();
  options.max_connections = 4;
  Start(options);
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(Connect());
    ASSERT_GE(idle.back(), 0);
  }
  auto a = Curl(Url("/x"));
  EXPECT_EQ(a.status, 202);
  int closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 2000) == 1 && read(fd, &c, 1) == 0) ++closed;
    close(fd);
  }
  EXPECT_GE(closed, 3);
}

// At the cap, with no idle connection, a newcomer takes the place of the
// body that stalled longest; here it waits for a handler behind one whose
// body still moves, and is answered 408 without a handler.
TEST_F(LoopbackServerTest, NewcomerAtTheCapTakesTheLongestStalledBody) {
  auto options = DefaultOptions();
  options.max_connections = 2;
  options.threads = 2;
  options.max_threads = 5;  // lanes of one handler
  options.kind = [](std::string_view) { return RequestKind::kAdmin; };
  Start(options);
  // The handler asks for the first body: the client hears "100 Continue".
  int reading = Connect();
  ASSERT_GE(reading, 0);
  std::string req =
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(write(reading, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[64];
  pollfd p{reading, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_GT(read(reading, buf, sizeof buf), 0);
  EXPECT_EQ(std::string_view(buf, 12), "HTTP/1.1 100");
  int queued = Connect();
  ASSERT_GE(queued, 0);
  req = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab";
  ASSERT_EQ(write(queued, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The body being read keeps moving; the queued one has stalled. A stall
  // counts after a second: newcomers before it are refused.
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (status != 202 && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(write(reading, "c", 1), 1);
    status = Curl(Url("/y")).status;
  }
  EXPECT_EQ(status, 202);
  std::string answer = ReadUntilClosed(queued);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  p = {reading, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // still waiting for the rest of its body
  close(queued);
  close(reading);
}

}  // namespace
}  // namespace tavix::http
