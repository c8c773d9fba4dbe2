#include "lib/jsonrpc/websocket.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace tavix::jsonrpc {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::HttpTestServer;
using ::tavix::testing::HttpTestServerOptions;
using ::tavix::testing::ScriptedResponse;
using ::tavix::testing::SharedTestPki;
using json = nlohmann::json;

// Answers every call with its first argument as the result; the argument
// "big" is answered with a result of `big_size` bytes.
HttpTestServer::WebsocketHandler Echo(size_t big_size = 0) {
  return [big_size](const std::string& text) -> std::vector<std::string> {
    auto call = json::parse(text);
    json arg = call["params"][0];
    if (arg == "big") arg = std::string(big_size, 'x');
    return {json{{"jsonrpc", "2.0"}, {"id", call["id"]}, {"result", arg}}.dump()};
  };
}

Status Echoed(const ClientPtr& client, const std::string& arg, std::string* out = nullptr) {
  return client->CallWithTimeOut(
      [out](std::string_view raw) -> Status {
        if (out) *out = json::parse(raw).get<std::string>();
        return Ok();
      },
      "test_echo", std::vector<Value>{arg});
}

TEST(WebsocketHeaders, UserInformationBecomesBasicAndLeavesTheAddress) {
  struct Case {
    std::string address;
    std::string origin;
    std::string want_address;
    std::vector<std::pair<std::string, std::string>> want_headers;
  };
  const Case cases[] = {
      {"ws://admin@127.0.0.1:8546/rpc?x=1",
       "",
       "ws://127.0.0.1:8546/rpc?x=1",
       {{"Authorization", "Basic YWRtaW4="}}},
      {"wss://admin:s%3Acret@host/",
       "https://console",
       "wss://host/",
       {{"Origin", "https://console"}, {"Authorization", "Basic YWRtaW46cyUzQWNyZXQ="}}},
      {"ws://host:1", "", "ws://host:1", {}},
  };
  for (const auto& c : cases) {
    auto got = WsClientHeaders(c.address, c.origin);
    ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
    EXPECT_EQ(got->address, c.want_address);
    EXPECT_EQ(got->headers, c.want_headers) << c.address;
  }
  // A malformed address fails before any dial, and keeps its password out of the text.
  auto bad = WsClientHeaders("ws://admin:secret@host:port/", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("secret"), std::string::npos) << bad.error().Text();
}

TEST(Websocket, ACallRoundTripsAndUserInformationIsSentAsBasic) {
  HttpTestServer server;
  server.SetWebsocketHandler(Echo());
  std::string address = "ws://admin:secret@127.0.0.1:" + std::to_string(server.port()) + "/rpc";
  auto client = DialContext(Context::Background(), address, LogOptions{});
  ASSERT_TRUE(client) << client.error().Text();
  std::string out;
  ASSERT_TRUE(Echoed(*client, "<hello>", &out));
  EXPECT_EQ(out, "<hello>");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/rpc");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic YWRtaW46c2VjcmV0");
  EXPECT_FALSE(requests[0].HasHeader("Origin"));
  (*client)->Close();
}

TEST(Websocket, ARefusedHandshakeGivesTheStatus) {
  HttpTestServer server;
  server.SetWebsocketHandler(Echo());
  server.Enqueue(ScriptedResponse::Text(403, "no"));
  auto client = DialWebsocket(Context::Background(),
                              "ws://127.0.0.1:" + std::to_string(server.port()), "https://console");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "websocket: bad handshake (HTTP status 403 Forbidden)");
  auto node = client.error().Find<WsHandshakeErrorNode>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Status(), "403 Forbidden");
  EXPECT_EQ(server.Requests().at(0).Header("Origin"), "https://console");

  // Nothing answers at all: the dial's error alone.
  uint16_t port = server.port();
  server.Stop();
  auto none = DialWebsocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(port), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().find("HTTP status"), std::string::npos) << none.error().Text();
  EXPECT_NE(none.error().Find<WsHandshakeErrorNode>(), nullptr);
}

TEST(Websocket, AMessageOverTheLimitEndsTheConnectionAndTheNextCallDialsAgain) {
  HttpTestServer server;
  server.SetWebsocketHandler(Echo(kWsMessageSizeLimit));  // plus the envelope: over the limit
  auto client =
      DialWebsocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(server.port()), "");
  ASSERT_TRUE(client) << client.error().Text();
  auto big = Echoed(*client, "big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "websocket: read limit exceeded");
  ASSERT_TRUE(Echoed(*client, "small"));
  EXPECT_EQ(server.ConnectionsAccepted(), 2u);
  (*client)->Close();
}

TEST(Websocket, SecureTransportChecksTheCertificateAndTheHostName) {
  const auto& pki = SharedTestPki();
  struct Case {
    std::string name;
    const ::tavix::testing::TestCert* cert;
    std::string ca_file;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, right name", &pki.localhost, pki.ca.ca_file().string(), true},
      {"trusted, other name", &pki.other_name, pki.ca.ca_file().string(), false},
      {"system trust store", &pki.localhost, "", false},
  };
  for (const auto& c : cases) {
    HttpTestServer server(HttpTestServerOptions{.cert_file = c.cert->cert_file.string(),
                                                .key_file = c.cert->key_file.string()});
    server.SetWebsocketHandler(Echo());
    auto client = DialWebsocketWithDialer(Context::Background(),
                                          "wss://localhost:" + std::to_string(server.port()), "",
                                          WebsocketDialer{.ca_file = c.ca_file});
    ASSERT_EQ(client.has_value(), c.ok) << c.name << ": " << (client ? "" : client.error().Text());
    if (c.ok) {
      EXPECT_TRUE(Echoed(*client, "over tls")) << c.name;
      (*client)->Close();
    } else {
      EXPECT_EQ(server.RequestCount(), 0u) << c.name;  // no request before the checks pass
    }
  }
}

}  // namespace
}  // namespace tavix::jsonrpc
