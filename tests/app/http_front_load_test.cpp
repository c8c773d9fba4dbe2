// The HTTP front of the real binary under slow handlers and big bodies:
// handlers waiting on a directory that never answers leave every other
// request served; a multipart body to a route that refuses it is answered
// before it is read and leaves no temporary file; big JSON bodies received at
// once stay within the body budget, decoding included.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "support/ldap_responder.h"
#include "support/process.h"
#include "support/thread_sanitizer.h"

namespace tavix::app {
namespace {

using ::tavix::testing::LdapResponder;
using testing::Curl;
using testing::HttpAnswer;
using testing::RunningService;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// One GET on a connection of its own, timed from the request to the end of
// the answer (which closes the connection); its status, 0 when none came
// within 10 s.
int TimedGet(int port, const std::string& target, std::chrono::microseconds& took) {
  const auto started = std::chrono::steady_clock::now();
  int fd = Connect(port);
  if (fd < 0) return 0;
  if (!SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
    close(fd);
    return 0;
  }
  std::string answer;
  char buf[16384];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               started);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

long ProcKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class HttpFrontLoad : public testing::ServiceTest {};

// Before, four handler threads served every connection: four searches
// waiting on the directory held the description, sign-on and SCIM for the
// whole dial.
TEST_F(HttpFrontLoad, HandlersWaitingOnADeadDirectoryLeaveTheRestServed) {
  // Answers the set-up (its root entry found), then falls silent.
  LdapResponder directory({.entries = 1});
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  nlohmann::json setup = Call(service, "POST", "/api/v1/admin/ldap/setup",
                              {{"ldap_impl", "ldap"},
                               {"host", directory.host()},
                               {"port", directory.port()},
                               {"bind_dn", "cn=admin,dc=responder,dc=test"},
                               {"bind_password", "secret"},
                               {"root_dn", LdapResponder::kBase}});
  ASSERT_EQ(setup.value("code", -1), 1) << last_.body;
  directory.Silence();

  constexpr int kBlocked = 32;
  std::vector<int> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    int fd = Connect(service.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /api/v1/user/ldap/users/search?email=u" + std::to_string(i) +
                                "%40example.test HTTP/1.1\r\nHost: x\r\n\r\n"));
    blocked.push_back(fd);
  }
  for (const std::string target : {"/swagger.json", "/api/v1/idp/scim/v2/Users"}) {
    SCOPED_TRACE(target);
    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < 40; ++i) {
      std::chrono::microseconds t{};
      int status = TimedGet(service.port(), target, t);
      ASSERT_GT(status, 0);
      ASSERT_LT(status, 500);
      took.push_back(t);
    }
    std::sort(took.begin(), took.end());
    // The 99th percentile of 40: the slowest but none.
    EXPECT_LT(took[took.size() - 2], std::chrono::milliseconds(100))
        << "median " << took[took.size() / 2].count() << " us";
  }
  // None of the searches has been answered meanwhile.
  for (int fd : blocked) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(fd);
  }
}

// Before, a multipart body was written to a temporary file in full before
// the route, the scope or any limit was looked at.
TEST_F(HttpFrontLoad, MultipartBodyToARefusingRouteIsNotRead) {
  ::tavix::testing::TempDir spill("front-spill");
  auto options = Options(true);
  options.env["TMPDIR"] = spill.path().string();
  RunningService service(options);
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ::tavix::testing::TempDir files("front-files");
  const std::string big = (files.path() / "big.bin").string();
  { std::ofstream(big, std::ios::binary) << std::string(64u << 20, 'm'); }

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET-only sign-on route", "POST", "/api/v1/idp/sso/ping", {}, 405},
      {"unknown route", "POST", "/api/v1/nothing/here", {}, 404},
      {"missing scope", "POST", "/api/v1/idp/identity_provider", {}, 200},
  };
  // The status and the bytes curl sent of the body.
  auto upload = [&](const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers) {
    std::vector<std::string> argv = {
        "curl", "-s",   "-o", "/dev/null",    "--max-time", "60",
        "-X",   method, "-F", "cert=@" + big, "-w",         "%{http_code} %{size_upload}"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back(service.Url(path));
    auto r = ::tavix::testing::RunCommand(argv);
    int status = 0;
    long long sent = -1;
    std::sscanf(r.output.c_str(), "%d %lld", &status, &sent);
    return std::pair<int, long long>(status, sent);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, sent] = upload(c.method, c.path, c.headers);
    EXPECT_EQ(status, c.status);
    EXPECT_LT(sent, 1 << 20);
    EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
  }
  // The route that takes the form reads it, and its files go with the request.
  auto [status, sent] = upload("POST", "/api/v1/idp/identity_provider", {"X-Userid: admin"});
  EXPECT_EQ(status, 200);
  EXPECT_GT(sent, 64ll << 20);
  EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
}

// Before, four admitted 64 MiB bodies took the service 1.1 GB past its idle
// size while decoding (the text, its copy, the tree and the record at once).
TEST_F(HttpFrontLoad, BigJsonBodiesAtOnceStayWithinTheBudget) {
  if (::tavix::testing::kThreadSanitizer) {
    // The service's resident size there carries the sanitizer's shadow of
    // every byte it touched, and freed blocks stay: the peak says nothing of
    // what the decoding holds.
    GTEST_SKIP() << "under ThreadSanitizer: the peak is the sanitizer's shadow memory";
  }
  auto options = Options(true);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Freed memory goes back at once, so the peak is what is held.
  options.env["ASAN_OPTIONS"] =
      std::string(asan != nullptr ? asan : "") +
      ":detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  RunningService service(options);
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ::tavix::testing::TempDir files("front-json");
  const std::string body = (files.path() / "setup.json").string();
  {
    std::ofstream out(body, std::ios::binary);
    out << R"({"ldap_impl":"ldap","bind_dn":")" << std::string((64u << 20) - 64, 'd') << R"("})";
  }
  // Warm up the path, then measure the peak from the idle size.
  ASSERT_EQ(Curl(service.Url("/swagger.json")).status, 200);
  const pid_t pid = service.process().pid();
  const long idle = ProcKiB(pid, "VmRSS");
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

  constexpr int kRequests = 8;
  std::vector<HttpAnswer> answers(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = Curl(service.Url("/api/v1/admin/ldap/setup"),
                        {"-H", "X-Userid: admin", "-H", "Content-Type: application/json",
                         "--data-binary", "@" + body});
    });
  }
  for (auto& t : clients) t.join();
  const long peak = ProcKiB(pid, "VmHWM");

  int decoded = 0;
  for (const auto& a : answers) {
    if (a.status == 503) {
      EXPECT_EQ(a.headers.at("retry-after"), "1");
      continue;
    }
    // Decoded and handed to the directory, which wants a host.
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 300);
    EXPECT_NE(a.body.find(R"("code":0)"), std::string::npos) << a.body.substr(0, 300);
    ++decoded;
  }
  EXPECT_GE(decoded, 1);
  const long budget = 256 * 1024;
  // Under the sanitizers the allocator's own overhead comes on top of what is
  // held; unbounded decoding took some five times the bodies' size.
  EXPECT_LT(peak, idle + budget * 2) << "idle " << idle << " KiB, peak " << peak << " KiB";
  // The budget comes back with the requests.
  HttpAnswer after = Curl(service.Url("/api/v1/admin/ldap/setup"),
                          {"-H", "X-Userid: admin", "-H", "Content-Type: application/json",
                           "--data-binary", "@" + body});
  EXPECT_EQ(after.status, 200) << after.body.substr(0, 300);
}

}  // namespace
}  // namespace tavix::app
