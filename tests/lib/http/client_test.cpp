/*
 * Runs the HTTP client against a scripted server on the loopback interface and checks both ends:
 * the result the caller gets and the requests the server recorded. Answers with statuses such as
 * 404 or 500 still count as results, while refused connections, time-outs, cancellation, overlong
 * bodies and failed TLS checks come back as errors. The last tests cover the URL helpers, which
 * need no server.
 */
#include "lib/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace tavix::http {
namespace TAVIX_TEST_UNIT {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HttpTestServer;
using testing::ScriptedResponse;

// A loopback port that nobody listens on: bound, never listened, so a connect
// is refused while this object lives.
class ClosedPort {
 public:
  // The port field is 0 from the initialiser, so the kernel picks a free port at bind; getsockname
  // then reads back which one.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClient, SendsMethodTargetHeadersAndBodyAndReadsTheAnswer) {
  HttpTestServer server;
  server.Enqueue({201, {{"Content-Type", "application/json"}, {"X-Two", "b"}}, R"({"ok":true})"});
  // X-Default is set here and again on the request, to show which of the two is sent; User-Agent
  // comes from the client alone.
  auto client = NewClient({.default_headers = {{"User-Agent", "Directory"}, {"X-Default", "d"}}});
  auto res = client->Do({"POST",
                         server.BaseUrl() + "/api/a?q=1",
                         {{"Content-Type", "application/json"}, {"X-Default", "mine"}},
                         R"({"a":1})"});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->StatusLine(), "201 Created");
  EXPECT_EQ(res->Header("content-type"), "application/json");
  EXPECT_EQ(res->Header("X-TWO"), "b");
  EXPECT_EQ(res->body, R"({"ok":true})");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/a?q=1");
  EXPECT_EQ(reqs[0].Path(), "/api/a");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Directory");
  EXPECT_EQ(reqs[0].Header("X-Default"), "mine");  // the request's own header wins
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // libcurl can add an "Expect: 100-continue" header by itself and then wait for the server's
  // go-ahead; none may be sent here.
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
}

// One client reuses its transfer handle, so each exchange must undo what the
// one before it set (a HEAD's missing body, a POST's body, a method name).
TEST(HttpClient, MethodsAndBodiesAsSent) {
  HttpTestServer server;
  server.SetHandler([](const testing::RecordedRequest& req) {
    ScriptedResponse r;
    if (req.method != "HEAD") r.body = "answer";
    return r;
  });
  auto client = NewClient();
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> content_length;
  };
  // The order matters: a GET follows a HEAD to show that the answer's body is read again, and the
  // last GET follows a PATCH to show that no request body is left over. An empty POST still
  // announces length 0, whereas GET, HEAD and DELETE send no length. The PUT body is 15 bytes
  // long.
  const Case cases[] = {
      {"GET", "", std::nullopt},           {"HEAD", "", std::nullopt}, {"GET", "", std::nullopt},
      {"DELETE", "", std::nullopt},        {"POST", "", "0"},          {"HEAD", "", std::nullopt},
      {"PUT", R"({"active":true})", "15"}, {"PATCH", "x", "1"},        {"GET", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto res = client->Do({c.method, server.BaseUrl() + "/m", {}, c.body});
    ASSERT_TRUE(res) << c.method << ": " << res.error().Text();
    EXPECT_EQ(res->body, c.method == "HEAD" ? "" : "answer") << c.method;
    // Exchanges run one after another here, so the last record belongs to this one.
    auto last = server.Requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body) << c.method;
    EXPECT_EQ(last.Header("Content-Length"), c.content_length) << c.method;
    // No content type of libcurl's own choosing.
    EXPECT_FALSE(last.HasHeader("Content-Type")) << c.method;
  }
}

TEST(HttpClient, AnyStatusIsAResult) {
  HttpTestServer server;
  auto client = NewClient();
  for (int status : {204, 404, 500, 503}) {
    server.Enqueue({status, {}, status == 204 ? "" : "busy"});
    auto res = client->Do({"GET", server.BaseUrl() + "/s"});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, status == 204 ? "" : "busy");
  }
}

TEST(HttpClient, RefusedConnectionIsATransportErrorNamingTheRequest) {
  ClosedPort closed;
  auto res = NewClient()->Do({"GET", closed.Url()});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("Get \"" + closed.Url() + "\": "))
      << res.error().Text();
}

TEST(HttpClient, StallEndsAtTheClientTimeOut) {
  HttpTestServer server;
  server.Enqueue(ScriptedResponse::Stall());
  // The client's own limit ends this exchange. It reports DeadlineExceeded, the same error a
  // context deadline gives, so callers need one check for both.
  auto client = NewClient({.timeout = milliseconds(200)});
  auto res = client->Do({"GET", server.BaseUrl() + "/slow"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(DeadlineExceeded())) << res.error().Text();
}

TEST(HttpClient, StallEndsAtTheContextDeadline) {
  HttpTestServer server;
  server.Enqueue(ScriptedResponse::Stall());
  auto client = NewClient({.timeout = seconds(60)});
  // The context's 200 ms are far shorter than the client's minute, so DeadlineExceeded after a
  // short wait shows that Do heeds the context.
  auto [ctx, cancel] = Context::Background().WithTimeout(milliseconds(200));
  auto res = client->Do(ctx, {"GET", server.BaseUrl() + "/slow"});
  cancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(DeadlineExceeded())) << res.error().Text();
}

TEST(HttpClient, CancellingTheContextEndsTheTransferAtOnce) {
  HttpTestServer server;
  server.Enqueue(ScriptedResponse::Stall());
  auto client = NewClient({.timeout = seconds(60)});
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Do blocks, so it runs on a second thread. A future from std::async waits for its task in the
  // destructor; being declared last, it does so before the client and server go away, even if an
  // assertion returns early.
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    return client->Do(c, {"GET", server.BaseUrl() + "/slow"});
  });
  // Waits until the request has arrived, so that the cancellation meets a transfer in progress.
  // Cancelling sooner could test only the refusal to start, which the next test covers.
  ASSERT_TRUE(server.WaitForRequests(1));
  cancel();
  // Far below the client's own minute: the cancellation, not the time-out, ended it.
  ASSERT_EQ(pending.wait_for(seconds(10)), std::future_status::ready);
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Cancelled())) << res.error().Text();
}

TEST(HttpClient, DoneContextSendsNothing) {
  HttpTestServer server;
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto res = NewClient()->Do(ctx, {"GET", server.BaseUrl() + "/never"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Cancelled()));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClient, OverlongBodyFails) {
  HttpTestServer server;
  // Twice the limit set below: the exchange fails as a whole instead of returning the first 1000
  // bytes.
  server.Enqueue({200, {}, std::string(2000, 'x')});
  auto res = NewClient({.max_body_bytes = 1000})->Do({"GET", server.BaseUrl() + "/big"});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("longer than 1000 bytes"), std::string::npos)
      << res.error().Text();
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  // libcurl knows the file scheme too, so the client has to narrow what it accepts.
  auto res = NewClient()->Do({"GET", "file:///etc/hostname"});
  EXPECT_FALSE(res);
}

TEST(HttpClient, ParallelExchangesOnOneClient) {
  HttpTestServer server;
  // Answering with the path lets each thread see whether it got its own answer or one meant for
  // another.
  server.SetHandler(
      [](const testing::RecordedRequest& r) { return ScriptedResponse::Text(200, r.Path()); });
  auto client = NewClient({.timeout = seconds(30)});
  std::vector<std::future<bool>> done;
  for (int t = 0; t < 8; ++t) {
    done.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client->Do({"GET", server.BaseUrl() + path});
        // A mismatch is returned and checked on the main thread, since a gtest ASSERT cannot be
        // used in a function that returns a value.
        if (!res || res->body != path) return false;
      }
      return true;
    }));
  }
  for (auto& d : done) EXPECT_TRUE(d.get());
  EXPECT_EQ(server.RequestCount(), 160u);
}

TEST(HttpClient, TlsChecksTheCertificateAndTheHostName) {
  const auto& pki = testing::SharedTestPki();
  const std::string ca = pki.ca.ca_file().string();
  testing::HttpTestServer good({pki.localhost.cert_file.string(), pki.localhost.key_file.string()});
  testing::HttpTestServer other(
      {pki.other_name.cert_file.string(), pki.other_name.key_file.string()});
  struct Case {
    std::string url;
    std::string ca_file;
    bool ok;
  };
  const Case cases[] = {
      {good.BaseUrl(), ca, true},       // 127.0.0.1 is in the certificate
      {good.LocalhostUrl(), ca, true},  // and so is localhost
      {good.BaseUrl(), "", false},      // the test CA is not in the system's store
      {other.BaseUrl(), ca, false},     // trusted, but made for another name
      {other.LocalhostUrl(), ca, false},
  };
  for (const auto& c : cases) {
    auto res = NewClient({.ca_file = c.ca_file})->Do({"GET", c.url + "/tls"});
    EXPECT_EQ(res.has_value(), c.ok) << c.url << " ca=" << c.ca_file << ": "
                                     << (res ? std::to_string(res->status) : res.error().Text());
  }
  // Only the two accepted rows reach the good server; a refused certificate ends the exchange in
  // the handshake, before a request is sent.
  EXPECT_EQ(good.RequestCount(), 2u);
  EXPECT_EQ(other.RequestCount(), 0u);
}

TEST(Origin, SchemeHostAndPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://Graph.Microsoft.com/v1.0/users?$top=1", "https://graph.microsoft.com:443"},
      {"http://127.0.0.1:8081/x", "http://127.0.0.1:8081"},
      {"https://127.0.0.1:9/", "https://127.0.0.1:9"},
  };
  // The host comes out in lower case, path and query are dropped, and a missing https port is
  // filled in as 443, so two spellings of one origin compare equal as strings.
  for (const auto& [url, want] : cases) {
    auto o = Origin(url);
    ASSERT_TRUE(o) << url;
    EXPECT_EQ(*o, want);
  }
  for (std::string bad : {"", "graph.microsoft.com/v1.0", "ftp://h/x", "file:///etc/passwd"}) {
    EXPECT_FALSE(Origin(bad)) << bad;
  }
}

TEST(PercentEncode, EncodesAllButUnreserved) {
  // Encoding works on bytes: the two UTF-8 bytes of one accented letter give %C3%A9. The percent
  // sign is encoded as well, so encoding a text twice changes it again.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"aZ09-._~", "aZ09-._~"}, {"a b", "a%20b"},
      {"a/b", "a%2Fb"},   {"x=1&y", "x%3D1%26y"},   {"\xC3\xA9", "%C3%A9"},
      {"100%", "100%25"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentEncode(in), want) << in;
  // Names are encoded like values, which turns $ into %24, and an empty value keeps its equals
  // sign.
  EXPECT_EQ(EncodeQuery({{"$filter", "a eq 'b'"}, {"k", ""}}), "%24filter=a%20eq%20%27b%27&k=");
}

}  // namespace
}  // namespace tavix::http
