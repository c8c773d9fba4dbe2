// The HTTP front of the real binary: the served description, the
// documentation page, router misses, unbound operations, media-type checks,
// the loopback-only listener, graceful shutdown and a port already in use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/running_service.h"
#include "support/build_paths.h"

namespace tavix::http {
namespace TAVIX_TEST_UNIT {

using tavix::testing::Curl;
using tavix::testing::HttpAnswer;
using tavix::testing::RunningService;

// Reads the description from the source tree in binary mode, so that the served body can be
// compared with it byte for byte. A file that can't be opened gives an empty string here, not an
// error.
std::string StaticDescription() {
  std::ifstream in(std::string(TAVIX_SOURCE_DIR) + "/static/swagger.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens a blocking TCP connection to a dotted IPv4 address; inet_pton resolves no host names. On
// success the caller owns the descriptor and must close it. On failure the socket is closed here
// and -1 comes back, so there is nothing to release.
int Connect(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One service process is started for the suite and shared by its tests, because starting the
// binary for each test would be slow. A test here must therefore leave the service running and
// must not count on a fresh process.
class ServedApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A developer's local console: no scope or signature check stands
    // before routing, binding and the unbound operations' answer.
    RunningService::Options options;
    options.env["IS_LOCAL"] = "true";
    options.extra_props = "test:\n  enable: true\n";
    service_ = new RunningService(options);
    // The pointer is stored before this wait, so a service that never becomes ready is still
    // deleted by TearDownTestSuite.
    ASSERT_TRUE(service_->WaitReady()) << service_->process().output();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static RunningService* service_;
};
RunningService* ServedApiTest::service_ = nullptr;

// The operation itself answered: the route was matched and bound.
constexpr int kReached = -1;

// One request and the answer expected for it. With the status kReached, the fields body, contains
// and allow are not looked at; content_type is compared either way.
struct Case {
  std::string name;
  std::vector<std::string> curl;  // method and headers
  std::string path;
  int status;
  std::string content_type;  // "" when the answer must have none
  std::string body;          // exact, unless `contains`
  bool contains = false;
  // Compared with the Allow header only when it is set, as in the row that sends GET to a path
  // that takes POST.
  std::string allow = "";
};

TEST_F(ServedApiTest, AnswersByPathAndMethod) {
  const std::string description = StaticDescription();
  const std::vector<Case> cases = {
      {"description", {}, "/swagger.json", 200, "application/json", description},
      {"description by POST", {"-X", "POST"}, "/swagger.json", 200, "application/json", description},
      {"docs", {}, "/docs", 200, "text/html; charset=utf-8", "<title>Identity Directory API</title>", true},
      {"docs with slash", {}, "/docs/", 200, "text/html; charset=utf-8", "href=\"/swagger.json\"", true},
      {"only the start of docs", {}, "/docsx", 404, "application/json",
       R"({"code":404,"message":"path /docsx was not found"})"},
      {"unknown path", {}, "/api/v1/nothing/here", 404, "application/json",
       R"({"code":404,"message":"path /api/v1/nothing/here was not found"})"},
      {"other method", {}, "/api/v1/admin/ldap/setup", 405, "application/json",
       R"({"code":405,"message":"method GET is not allowed, but [POST] are"})", false, "POST"},
      {"HEAD is not GET", {"-I"}, "/api/v1/admin/ldap/config/import", 405, "application/json", "", true, "GET"},
      {"unbound operation", {}, "/api/v1/admin/ldap/config/import", 501, "application/json",
       "\"operation ldap.GetLdapImportConfig has not yet been implemented\"\n"},
      {"import operation", {}, "/api/v1/admin/import/progress/t-1", kReached, "application/json"},
      {"SCIM operation", {}, "/api/v1/idp/scim/v2/ServiceProviderConfig", kReached,
       "application/scim+json"},
      {"SCIM asked for JSON", {"-H", "Accept: application/json"}, "/api/v1/idp/scim/v2/Users/u1",
       kReached, "application/json"},
      {"cleaned path", {}, "/x/../api/v1/admin/ad/ous/", kReached, "application/json"},
      {"method in lower case", {"-X", "get"}, "/api/v1/admin/ad/ous/connect", kReached,
       "application/json"},
      {"answer type refused", {"-H", "Accept: text/html"}, "/api/v1/admin/ad/ous/connect", 406,
       "application/json",
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
      {"any answer type", {"-H", "Accept: application/*"}, "/api/v1/admin/ad/ous/connect", kReached,
       "application/json"},
      {"request type refused", {"-X", "POST", "-H", "Content-Type: text/plain", "--data", "x"},
       "/api/v1/admin/ldap/setup", 415, "application/json",
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"body without type", {"-X", "DELETE", "-H", "Content-Type:", "--data-binary", "x"},
       "/api/v1/admin/ldap/remove", 415, "application/json",
       R"({"code":415,"message":"unsupported media type \"application/octet-stream\", only [application/json] are allowed"})"},
      {"unparsable type", {"-X", "POST", "-H", "Content-Type: /json", "--data", "{}"}, "/api/v1/admin/ldap/setup",
       400, "application/json",
       R"({"code":400,"message":"parsing Content-Type header from \"/json\" failed, because mime: no media type"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Curl(service_->Url(c.path), c.curl);
    // Compared before the kReached branch, so operations whose status is left open still have
    // their answer type pinned, such as application/scim+json for ServiceProviderConfig.
    EXPECT_EQ(a.headers["content-type"], c.content_type);
    // What an operation answers once it is reached is not this test's concern, so any status but
    // 501 passes. The text is searched as well, to catch the unbound answer under another status.
    if (c.status == kReached) {
      EXPECT_NE(a.status, 501) << a.body;
      EXPECT_EQ(a.body.find("has not yet been implemented"), std::string::npos) << a.body;
      continue;
    }
    EXPECT_EQ(a.status, c.status);
    if (c.contains) {
      EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.allow.empty()) EXPECT_EQ(a.headers["allow"], c.allow);
  }
  // Searched once after the loop, which covers the requests of all rows. Such a report can appear
  // only when the binary was built with AddressSanitizer.
  EXPECT_EQ(service_->process().output().find("ERROR: AddressSanitizer"), std::string::npos)
      << service_->process().output();
}

// Reads until the peer closes the connection or a read fails. On a connection that the service
// keeps open this would block, so callers must have asked for it to be closed.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// HEAD answers of the description and the documentation page have the GET's
// headers and no body: the answer after them on the connection reads whole.
TEST_F(ServedApiTest, HeadAnswersHaveNoBody) {
  const std::string description = StaticDescription();
  for (std::string path : {"/swagger.json", "/docs"}) {
    SCOPED_TRACE(path);
    // The body of a plain GET gives the length that the HEAD answer must announce.
    std::string full = Curl(service_->Url(path)).body;
    int fd = Connect("127.0.0.1", service_->port());
    ASSERT_GE(fd, 0);
    // Both requests go out in one write. The HEAD leaves the connection open, as HTTP/1.1 does by
    // default, and the GET asks for it to be closed, which is what ends ReadAll.
    std::string req = "HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + path +
                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string out = ReadAll(fd);
    close(fd);
    // The first blank line ends the HEAD answer's headers. Whatever follows must already be the
    // GET's answer.
    size_t head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << out;
    std::string head = out.substr(0, head_end + 4);
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(full.size()) + "\r\n"),
              std::string::npos)
        << head;
    std::string rest = out.substr(head.size());
    // Had the HEAD answer carried a body, that body would stand here in place of the second status
    // line.
    EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << rest.substr(0, 200);
    EXPECT_TRUE(rest.ends_with(full));
  }
  // Reads the file again, to show that serving it left the copy in the source tree as it was.
  EXPECT_EQ(StaticDescription(), description);
}

TEST_F(ServedApiTest, ListensOnLoopbackOnly) {
  int fd = Connect("127.0.0.1", service_->port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // Another loopback address reaches this machine but not the listener.
  EXPECT_EQ(Connect("127.0.0.2", service_->port()), -1);
}

// The order of steps matters: send the headers, wait until the body is being read, send part of
// it, signal, wait until the shutdown is logged, and only then send the rest. The request is thus
// certain to be unfinished while the service stops.
TEST(ServerLifecycleTest, ShutdownWaitsForTheRequestInProgress) {
  RunningService service;
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  int fd = Connect("127.0.0.1", service.port());
  ASSERT_GE(fd, 0);
  // A request whose body is still on its way when SIGTERM arrives; the
  // "100 Continue" shows that the operation is reading it.
  std::string head =
      "POST /api/v1/user/ldap/delegate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string cont;
  // Reading one byte at a time stops right after the blank line, so nothing of the final answer is
  // swallowed here.
  char c;
  while (cont.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) cont += c;
  ASSERT_EQ(cont.rfind("HTTP/1.1 100 Continue", 0), 0u) << cont;
  // Two of the five announced bytes. The ",2]" sent later brings the other three, so the full body
  // is "[1,2]".
  ASSERT_EQ(write(fd, "[1", 2), 2);
  service.process().Signal(SIGTERM);
  // Without this wait the rest of the body could arrive before the signal was handled, and the
  // test would pass without any overlap.
  ASSERT_TRUE(service.process().WaitForOutput("stopping app(middlewares)...done")) << service.process().output();
  ASSERT_EQ(write(fd, ",2]", 3), 3);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  // The whole body was bound: a list is no delegate request.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find("parsing ldapDelegateReq body from"), std::string::npos) << answer;
  EXPECT_EQ(service.process().Wait(), 0) << service.process().output();
}

// With its descriptor limit lowered to 1024 and 1,100 idle connections open,
// the service still answers: open connections stay below the limit (the
// longest-idle ones make room), and failed accepts are not logged in a loop.
TEST(ServerLifecycleTest, IdleConnectionsAtTheDescriptorLimitDoNotStopServing) {
  RunningService service;
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  // Changes the limit of the running process, after it is ready, so start-up itself is not
  // affected. Both the soft and the hard limit become 1024.
  auto limited = tavix::testing::RunCommand(
      {"prlimit", "--pid", std::to_string(service.process().pid()), "--nofile=1024:1024"});
  ASSERT_EQ(limited.exit_code, 0) << limited.output;
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    int fd = Connect("127.0.0.1", service.port());
    // The kernel completes a connection from the listen queue, so success here does not mean that
    // the service has accepted it. The test process holds all 1,100 descriptors itself, so its own
    // limit must be higher than that.
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    // Before the cap, an answer took 10 to 30 s.
    HttpAnswer a = Curl(service.Url("/swagger.json"), {"--max-time", "5"});
    EXPECT_EQ(a.status, 200) << round;
  }
  for (int fd : idle) close(fd);
  HttpAnswer after = Curl(service.Url("/swagger.json"), {"--max-time", "5"});
  EXPECT_EQ(after.status, 200);
  // Reads what the service has written so far.
  (void)service.process().WaitForOutput("\x01", std::chrono::milliseconds(300));
  const std::string& out = service.process().output();
  size_t failures = 0;
  for (size_t at = out.find("Http failed"); at != std::string::npos;
       at = out.find("Http failed", at + 1)) {
    ++failures;
  }
  // A few failed accepts are tolerated. A loop that logged each retry would go far past 20 during
  // the requests above.
  EXPECT_LT(failures, 20u) << out.substr(0, 4000);
  EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
}

TEST(ServerLifecycleTest, PortInUseEndsStartUp) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one. getsockname then reads it back, which avoids
  // a fixed number that might be taken on the test machine.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  // The holder is still listening at this point and is closed only at the end, so the service
  // can't get the port at any moment of its start-up.
  RunningService service({.port = ntohs(addr.sin_port)});
  EXPECT_EQ(service.process().Wait(std::chrono::seconds(60)), 1) << service.process().output();
  EXPECT_NE(service.process().output().find("App failed to run http server: "), std::string::npos)
      << service.process().output();
  EXPECT_FALSE(service.SawReadiness());
  close(holder);
}

}  // namespace
}  // namespace tavix::http
