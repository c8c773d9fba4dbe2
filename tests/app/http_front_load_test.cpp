// The HTTP front of the real binary under slow handlers, slow clients and big
// bodies: handlers waiting on a directory that never answers, or on bodies
// that do not come, leave cheap requests served and the stop within seconds;
// late bodies are answered 408; set-ups against a silent directory say it is
// unreachable; a multipart body to a route that refuses it is answered before
// it is read and leaves no temporary file; multipart bodies are admitted to
// the disk budget by their declared length; big JSON bodies received at once
// stay within the body budget, decoding included.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "support/console_core.h"
#include "support/http_test_server.h"
#include "support/ldap_responder.h"
#include "support/process.h"
#include "support/thread_sanitizer.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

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

// False when the peer has closed (no SIGPIPE).
bool SendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// One GET on a connection of its own, timed from the request to the end of
// the answer (which closes the connection); its status, 0 when none came
// within 10 s.
int TimedGet(int port, const std::string& target, std::chrono::microseconds& took,
             const std::string& header_lines = "") {
  const auto started = std::chrono::steady_clock::now();
  int fd = Connect(port);
  if (fd < 0) return 0;
  if (!SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                       header_lines + "\r\n")) {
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

// The 99th percentile of 40 GETs of `target` (each on a connection of its
// own): the slowest but one. Every one must be answered below 500.
std::chrono::microseconds P99(int port, const std::string& target,
                              const std::string& header_lines = "") {
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 40; ++i) {
    std::chrono::microseconds t{};
    int status = TimedGet(port, target, t, header_lines);
    EXPECT_GT(status, 0) << target;
    EXPECT_LT(status, 500) << target;
    took.push_back(t);
  }
  std::sort(took.begin(), took.end());
  return took[took.size() - 2];
}

// Reads until the peer closes (or 30 s pass); what came.
std::string ReadUntilClosed(int fd) {
  std::string answer;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 30000) == 1) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// Opens `count` connections that each send the header of an administrator's
// upload and a few bytes of its body, and then nothing; the handler waits
// for the body.
std::vector<int> StalledUploads(int port, int count) {
  std::vector<int> stalled;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) break;
    EXPECT_TRUE(SendAll(fd,
                        "POST /api/v1/admin/ldap/setup HTTP/1.1\r\nHost: x\r\nX-Userid: admin\r\n"
                        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                        "{\"host\":\"h"));
    stalled.push_back(fd);
  }
  return stalled;
}

// `count` clients at once, each on a connection of its own that `send`
// writes to: what came back until the server closed it (or 30 s passed),
// and how long that took from the connect.
void ExchangesAtOnce(int port, size_t count, std::vector<std::string>& answers,
                     std::vector<std::chrono::milliseconds>& took,
                     const std::function<void(int fd, size_t i)>& send) {
  answers.assign(count, {});
  took.assign(count, {});
  std::vector<std::thread> clients;
  for (size_t i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      const auto started = std::chrono::steady_clock::now();
      int fd = Connect(port);
      if (fd < 0) return;
      send(fd, i);
      answers[i] = ReadUntilClosed(fd);
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
}

// `count` curl requests to `url` at once, each on a thread of its own.
std::vector<HttpAnswer> AtOnce(int count, const std::string& url,
                               const std::vector<std::string>& args) {
  std::vector<HttpAnswer> answers(count);
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] { answers[i] = Curl(url, args); });
  }
  for (auto& t : clients) t.join();
  return answers;
}

// SIGTERM: the service ends with status 0 within 10 s, whatever its clients
// and peers are doing.
void StopsWithinSeconds(RunningService& service) {
  const auto started = std::chrono::steady_clock::now();
  service.process().Signal(SIGTERM);
  EXPECT_EQ(service.process().Wait(std::chrono::seconds(15)), 0) << service.process().output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The same, then the clients' connections close.
void StopsWithinSeconds(RunningService& service, const std::vector<int>& fds) {
  StopsWithinSeconds(service);
  for (int fd : fds) close(fd);
}

class HttpFrontLoad : public testing::ServiceTest {
 protected:
  // The service with `props` added to its properties, ready.
  std::unique_ptr<RunningService> StartWith(const std::string& props) {
    auto options = Options(true);
    options.extra_props = props;
    auto service = std::make_unique<RunningService>(options);
    EXPECT_TRUE(service->WaitReady()) << service->process().output();
    return service;
  }

  // The service with freed memory given back at once (under AddressSanitizer)
  // and its paths warmed up, so that the peak of its resident size from
  // `idle` (KiB, its size now) is what it holds.
  std::unique_ptr<RunningService> StartForPeak(RunningService::Options options, long& idle) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        std::string(asan != nullptr ? asan : "") +
        ":detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    auto service = std::make_unique<RunningService>(options);
    EXPECT_TRUE(service->WaitReady()) << service->process().output();
    EXPECT_EQ(Curl(service->Url("/swagger.json")).status, 200);
    const pid_t pid = service->process().pid();
    idle = ProcKiB(pid, "VmRSS");
    { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
    return service;
  }

  // Sets the directory up (its root entry found), then silences it.
  void SetUpThenSilence(RunningService& service, LdapResponder& directory) {
    nlohmann::json setup = Call(service, "POST", "/api/v1/admin/ldap/setup",
                                {{"ldap_impl", "ldap"},
                                 {"host", directory.host()},
                                 {"port", directory.port()},
                                 {"bind_dn", "cn=admin,dc=responder,dc=test"},
                                 {"bind_password", "secret"},
                                 {"root_dn", LdapResponder::kBase}});
    ASSERT_EQ(setup.value("code", -1), 1) << last_.body;
    directory.Silence();
  }
};

// Opens `count` connections that each send an end user's search, which
// waits on the directory.
std::vector<int> WaitingSearches(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) break;
    EXPECT_TRUE(SendAll(fd, "GET /api/v1/user/ldap/users/search?email=u" + std::to_string(i) +
                                "%40example.test HTTP/1.1\r\nHost: x\r\n\r\n"));
    fds.push_back(fd);
  }
  return fds;
}

// Before, four handler threads served every connection: four searches
// waiting on the directory held the description, sign-on and SCIM for the
// whole dial.
TEST_F(HttpFrontLoad, HandlersWaitingOnADeadDirectoryLeaveTheRestServed) {
  // Answers the set-up (its root entry found), then falls silent.
  LdapResponder directory({.entries = 1});
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpThenSilence(service, directory);

  std::vector<int> blocked = WaitingSearches(service.port(), 300);
  // Before, 254 of them held every thread of the pool.
  for (const std::string target : {"/swagger.json", "/api/v1/idp/scim/v2/Users"}) {
    EXPECT_LT(P99(service.port(), target), std::chrono::milliseconds(100)) << target;
  }
  // None of the searches has been answered meanwhile.
  for (int fd : blocked) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
  // Before, the stop waited for every search to time out, one after another.
  StopsWithinSeconds(service);
  for (int fd : blocked) close(fd);
}

// Before, 300 uploads whose bodies stalled after 10 bytes took 269 threads,
// and the description, the sign-on ping and the status were answered only
// when the per-read limit closed them (58 s); the stop then waited as long.
TEST_F(HttpFrontLoad, StalledUploadsLeaveCheapRequestsServed) {
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  constexpr int kStalled = 300;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    int fd = Connect(service.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd,
                        "POST /api/v1/admin/ldap/setup HTTP/1.1\r\nHost: x\r\n"
                        "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                        "{\"host\":\"h"));
    stalled.push_back(fd);
  }
  // One more trickles a byte every 300 ms.
  int trickle = Connect(service.port());
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(SendAll(trickle,
                      "POST /api/v1/admin/ldap/setup HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling.load() && SendAll(trickle, " ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  for (const std::string target :
       {"/swagger.json", "/api/v1/idp/sso/ping", "/api/v1/admin/system/status"}) {
    EXPECT_LT(P99(service.port(), target), std::chrono::milliseconds(100)) << target;
  }
  StopsWithinSeconds(service);
  trickling.store(false);
  trickler.join();
  // Each upload was answered 503 (it never had a handler) or closed unanswered.
  for (int fd : stalled) {
    std::string answer = ReadUntilClosed(fd);
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 503", 0) == 0) << answer;
    close(fd);
  }
  close(trickle);
}

// Before, a body that trickled in was read for as long as bytes came, and one
// that stalled past the per-read limit was closed without an answer.
TEST_F(HttpFrontLoad, LateBodiesAreAnswered408) {
  auto options = Options(true);
  options.extra_props = "http:\n  body_timeout: 2\n";
  RunningService service(options);
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  struct Case {
    std::string name;
    bool trickle;  // a byte every 300 ms, else nothing after the first bytes
  };
  const std::vector<Case> cases = {{"trickling", true}, {"stalled", false}};
  std::vector<std::string> answers;
  std::vector<std::chrono::milliseconds> took;
  ExchangesAtOnce(service.port(), cases.size(), answers, took, [&](int fd, size_t i) {
    bool sent = SendAll(fd,
                        "POST /api/v1/admin/ldap/setup HTTP/1.1\r\nHost: x\r\nX-Userid: admin\r\n"
                        "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
    pollfd p{fd, POLLIN, 0};
    while (sent && cases[i].trickle && poll(&p, 1, 300) == 0) sent = SendAll(fd, " ");
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].rfind("HTTP/1.1 408", 0), 0u) << answers[i];
    EXPECT_NE(answers[i].find("Connection: close"), std::string::npos) << answers[i];
    EXPECT_GE(took[i], std::chrono::milliseconds(1900));
    EXPECT_LT(took[i], std::chrono::seconds(10));
  }
  // The connection of a body in time is served as before.
  EXPECT_EQ(
      Call(service, "POST", "/api/v1/admin/ldap/setup", {{"ldap_impl", "ldap"}}).value("code", -1),
      0)
      << last_.body;
}

// Before, a directory that took the connection and never answered made each
// set-up wait out the bind and answer CODE_DIRECTORY_BIND_AUTH_FAILED, though
// no password was wrong; set-ups queued on the registration lock then held
// the stop for minutes.
TEST_F(HttpFrontLoad, SetUpsAgainstASilentDirectorySayItIsUnreachable) {
  LdapResponder directory({.silent = true});
  const nlohmann::json setup = {
      {"ldap_impl", "ldap"},       {"host", directory.host()},
      {"port", directory.port()},  {"bind_dn", "cn=admin,dc=responder,dc=test"},
      {"bind_password", "secret"}, {"root_dn", LdapResponder::kBase}};
  // Each set-up as the administrator, on a thread of its own.
  auto set_up = [&](RunningService& service, int count, std::vector<HttpAnswer>& answers) {
    answers.assign(count, {});
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([&, i] {
        answers[i] = Curl(service.Url("/api/v1/admin/ldap/setup"),
                          {"-H", "X-Userid: admin", "-H", "Content-Type: application/json",
                           "--data-binary", setup.dump()});
      });
    }
    return clients;
  };
  {
    auto options = Options(true);
    options.extra_props = "ldap:\n  response_timeout: 1\n";
    RunningService service(options);
    ASSERT_TRUE(service.WaitReady()) << service.process().output();
    std::vector<HttpAnswer> answers;
    auto clients = set_up(service, 3, answers);
    for (auto& t : clients) t.join();
    for (const auto& a : answers) {
      auto body = nlohmann::json::parse(a.body, nullptr, false);
      EXPECT_EQ(body.value("codeS", ""), "CODE_DIRECTORY_UNREACHABLE_LDAP") << a.body;
    }
    EXPECT_TRUE(service.process().WaitForOutput("response timed out", std::chrono::seconds(5)))
        << service.process().output();
    StopsWithinSeconds(service);
  }
  // With the bind's usual time limit, one set-up waits on the directory and
  // the others on the registration lock when the stop comes.
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  std::vector<HttpAnswer> answers;
  auto clients = set_up(service, 30, answers);
  // The first set-up sent its bind.
  EXPECT_TRUE(service.process().WaitForOutput("LDAPConn: upgrade", std::chrono::seconds(20)))
      << service.process().output();
  StopsWithinSeconds(service);
  for (auto& t : clients) t.join();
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

// Before, three uploads at once each wrote hundreds of MiB to disk before all
// three were refused for want of disk, where the budget could take one.
TEST_F(HttpFrontLoad, MultipartBodiesTakeTheDiskBudgetByDeclaredLength) {
  ::tavix::testing::TempDir spill("front-spill");
  auto options = Options(true);
  options.env["TMPDIR"] = spill.path().string();
  options.extra_props = "http:\n  body_disk_mb: 100\n";
  RunningService service(options);
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  ::tavix::testing::TempDir files("front-files");
  const std::string big = (files.path() / "big.bin").string();
  { std::ofstream(big, std::ios::binary) << std::string(60u << 20, 'm'); }

  constexpr int kUploads = 3;
  std::vector<std::pair<int, long long>> results(kUploads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      // Slowed down, so the three bodies are on their way at once.
      auto r = ::tavix::testing::RunCommand({"curl", "-s", "-o", "/dev/null", "--max-time", "60",
                                             "--limit-rate", "40M", "-H", "X-Userid: admin", "-F",
                                             "cert=@" + big, "-w", "%{http_code} %{size_upload}",
                                             service.Url("/api/v1/idp/identity_provider")});
      std::sscanf(r.output.c_str(), "%d %lld", &results[i].first, &results[i].second);
    });
  }
  for (auto& t : clients) t.join();
  int read_whole = 0;
  for (const auto& [status, sent] : results) {
    if (status == 200) {
      EXPECT_GT(sent, 60ll << 20);
      ++read_whole;
    } else {
      EXPECT_EQ(status, 503);
      EXPECT_LT(sent, 1 << 20);
    }
  }
  EXPECT_EQ(read_whole, 1);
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
  ::tavix::testing::TempDir files("front-json");
  const std::string body = (files.path() / "setup.json").string();
  {
    std::ofstream out(body, std::ios::binary);
    out << R"({"ldap_impl":"ldap","bind_dn":")" << std::string((64u << 20) - 64, 'd') << R"("})";
  }
  // Measure the peak from the idle size.
  long idle = 0;
  auto started = StartForPeak(Options(true), idle);
  RunningService& service = *started;
  const pid_t pid = service.process().pid();

  std::vector<HttpAnswer> answers =
      AtOnce(8, service.Url("/api/v1/admin/ldap/setup"),
             {"-H", "X-Userid: admin", "-H", "Content-Type: application/json", "--data-binary",
              "@" + body});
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

// Before, a chunked body was counted against no budget until it had become a
// tree: eight chunked 65 MiB bodies at once took the service 2.5 GB past its
// idle size before each was answered 413.
TEST_F(HttpFrontLoad, ChunkedBodiesStayWithinTheBudgetAndTheLimit) {
  if (::tavix::testing::kThreadSanitizer) {
    GTEST_SKIP() << "under ThreadSanitizer: the peak is the sanitizer's shadow memory";
  }
  ::tavix::testing::TempDir files("front-chunked");
  const std::string body = (files.path() / "delegate.json").string();
  {
    std::ofstream out(body, std::ios::binary);
    out << R"({"username":")" << std::string(65u << 20, 'u') << R"(","password":"p"})";
  }
  const std::vector<std::string> chunked = {"-H", "Content-Type: application/json", "-H",
                                            "Transfer-Encoding: chunked"};
  long idle = 0;
  auto started = StartForPeak(Options(true), idle);
  RunningService& service = *started;
  const pid_t pid = service.process().pid();

  auto args = chunked;
  args.insert(args.end(), {"--data-binary", "@" + body});
  std::vector<HttpAnswer> answers = AtOnce(8, service.Url("/api/v1/user/ldap/delegate"), args);
  const long peak = ProcKiB(pid, "VmHWM");
  for (const auto& a : answers) {
    if (a.status == 503) {
      EXPECT_EQ(a.headers.at("retry-after"), "1");
      continue;
    }
    EXPECT_EQ(a.status, 413) << a.body.substr(0, 300);
  }
  const long budget = 256 * 1024;
  // As for bodies of a declared length: unbounded, they took ten times this.
  EXPECT_LT(peak, idle + budget * 2) << "idle " << idle << " KiB, peak " << peak << " KiB";
  // The budget comes back: one such body alone meets the request limit, and
  // a chunked body within both is decoded.
  EXPECT_EQ(Curl(service.Url("/api/v1/user/ldap/delegate"), args).status, 413);
  args = chunked;
  args.insert(args.end(), {"-H", "X-Userid: admin", "--data-binary", R"({"ldap_impl":"ldap"})"});
  HttpAnswer after = Curl(service.Url("/api/v1/admin/ldap/setup"), args);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(R"("code":0)"), std::string::npos) << after.body;
}

// Before, the administrator's operations shared one share of the pool with
// the end users' operations: 300 end-user searches waiting on a silent
// directory held every administrator's read until the directory came back.
TEST_F(HttpFrontLoad, AdministratorIsServedBesideEndUsersWaitingOnTheDirectory) {
  LdapResponder directory({.entries = 1});
  RunningService service(Options(true));
  ASSERT_TRUE(service.WaitReady()) << service.process().output();
  SetUpThenSilence(service, directory);
  std::vector<int> blocked = WaitingSearches(service.port(), 300);
  for (const std::string target : {"/api/v1/admin/ldap/config/base", "/api/v1/admin/safeguard"}) {
    EXPECT_LT(P99(service.port(), target, "X-Userid: admin\r\n"), std::chrono::seconds(1))
        << target;
  }
  StopsWithinSeconds(service, blocked);
}

// Before, a body's time ran from its header: requests queued behind stalled
// uploads were answered 408 the moment they got a handler, though their
// bodies had long arrived; and a sign-on whose body followed its header
// queued behind the uploads as well.
TEST_F(HttpFrontLoad, QueuedBodiesAreTimedFromTheirHandler) {
  auto started = StartWith("http:\n  body_timeout: 2\n");
  RunningService& service = *started;
  // Enough for the set-up to wait several of their time limits for a handler.
  std::vector<int> stalled = StalledUploads(service.port(), 300);
  struct Case {
    std::string name;
    std::string head;  // up to the blank line
    std::string body;
    std::chrono::milliseconds answered_within;
  };
  const std::string setup = R"({"ldap_impl":"ldap"})";
  const std::string saml = "SAMLResponse=PHNhbWw%2B";
  const std::vector<Case> cases = {
      {"administrator's set-up behind the uploads",
       "POST /api/v1/admin/ldap/setup HTTP/1.1\r\nHost: x\r\nX-Userid: admin\r\n"
       "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(setup.size()) + "\r\n",
       setup, std::chrono::seconds(40)},
      {"sign-on beside the uploads",
       "POST /api/v1/idp/sso/saml HTTP/1.1\r\nHost: x\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(saml.size()) + "\r\n",
       saml, std::chrono::seconds(1)},
  };
  std::vector<std::string> answers;
  std::vector<std::chrono::milliseconds> took;
  ExchangesAtOnce(service.port(), cases.size(), answers, took, [&](int fd, size_t i) {
    // The body follows its header a moment later, as over a slow link.
    bool sent = SendAll(fd, cases[i].head + "Connection: close\r\n\r\n");
    pollfd p{fd, POLLIN, 0};
    if (sent && poll(&p, 1, 200) == 0) SendAll(fd, cases[i].body);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(answers[i].rfind("HTTP/1.1 ", 0), 0u) << answers[i];
    const int status = std::atoi(answers[i].c_str() + 9);
    EXPECT_NE(status, 408) << answers[i];
    EXPECT_LT(status, 500) << answers[i];
    EXPECT_LT(took[i], cases[i].answered_within);
  }
  EXPECT_NE(answers[0].find(R"("code":0)"), std::string::npos) << answers[0];
  StopsWithinSeconds(service, stalled);
}

// Before, once the open connections reached the cap with bodies that
// stalled, every new connection was reset at once: only idle connections
// gave their place up.
TEST_F(HttpFrontLoad, NewConnectionAtTheCapTakesTheLongestStalledPlace) {
  auto started = StartWith("http:\n  max_connections: 40\n");
  RunningService& service = *started;
  std::vector<int> stalled = StalledUploads(service.port(), 40);
  // A stall counts once it has lasted a moment: the first newcomers may be
  // refused. An idle connection (one the harness left open, or a served
  // newcomer's) gives its place up before a stalled one does, so newcomers
  // keep coming until one of the stalled uploads has been told why it goes.
  std::vector<pollfd> polled;
  for (int fd : stalled) polled.push_back({fd, POLLIN, 0});
  int status = 0;
  int told = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((status != 200 || told < 1) && std::chrono::steady_clock::now() < until) {
    std::chrono::microseconds took{};
    if (TimedGet(service.port(), "/swagger.json", took) == 200) status = 200;
    told = poll(polled.data(), polled.size(), status == 200 ? 500 : 0);
  }
  EXPECT_EQ(status, 200);
  // The connection that gave its place up is told why.
  ASSERT_GE(told, 1);
  for (const pollfd& p : polled) {
    if ((p.revents & POLLIN) == 0) continue;
    std::string answer = ReadUntilClosed(p.fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  }
  StopsWithinSeconds(service, stalled);
}

// Before, a multipart upload beyond the form's memory allowance went to a
// temporary file and was then copied whole into memory by the handler: a
// 900 MB upload took the service 950 MB.
TEST_F(HttpFrontLoad, BigMultipartUploadStaysOnDisk) {
  if (::tavix::testing::kThreadSanitizer) {
    GTEST_SKIP() << "under ThreadSanitizer: the peak is the sanitizer's shadow memory";
  }
  // The console core says what device this is before the file is read.
  ::tavix::testing::HttpTestServer console;
  ::tavix::testing::ConsoleCore core;
  console.SetHandler(
      [&core](const ::tavix::testing::RecordedRequest& r) { return core.Answer(r); });
  ::tavix::testing::TempDir spill("front-spill");
  auto options = Options(true);
  options.env["TMPDIR"] = spill.path().string();
  options.extra_props = "zorvo:\n  api: " + console.BaseUrl() + "\n";
  ::tavix::testing::TempDir files("front-files");
  const std::filesystem::path big = files.path() / "metadata.xml";
  { std::ofstream(big, std::ios::binary); }
  std::filesystem::resize_file(big, 900ull << 20);
  long idle = 0;
  auto started = StartForPeak(options, idle);
  RunningService& service = *started;
  const pid_t pid = service.process().pid();

  HttpAnswer answer = Curl(service.Url("/api/v1/idp/identity_provider"),
                           {"-H", "X-Userid: admin", "-F", "metadata=@" + big.string()});
  const long peak = ProcKiB(pid, "VmHWM");
  EXPECT_EQ(answer.status, 413) << answer.body.substr(0, 300);
  EXPECT_NE(answer.body.find("too large to hold in memory"), std::string::npos) << answer.body;
  const long budget = 256 * 1024;
  EXPECT_LT(peak, idle + budget) << "idle " << idle << " KiB, peak " << peak << " KiB";
  EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
}

// Open connections of this process to 127.0.0.1:`port` (a client's side).
int ConnectionsTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "01") ++count;
  }
  return count;
}

// Before, every status request asked the cloud-side service itself and
// waited out its silence: 300 status loops held the whole pool, so the
// description and SCIM waited seconds, and 255 connections to the silent
// service stayed open.
TEST_F(HttpFrontLoad, StatusDoesNotWaitOnASilentCloudSideService) {
  LdapResponder vqs({.silent = true});
  auto started =
      StartWith("vqs:\n  api: http://" + vqs.host() + ":" + std::to_string(vqs.port()) + "\n");
  RunningService& service = *started;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool looping = true;  // guarded by stop_mu
  std::atomic<int> answered{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < 300; ++i) {
    loops.emplace_back([&] {
      std::unique_lock lock(stop_mu);
      while (looping) {
        lock.unlock();
        std::chrono::microseconds took{};
        if (TimedGet(service.port(), "/api/v1/admin/system/status", took) == 200) ++answered;
        lock.lock();
        // Each loop asks again a moment after its answer, as a status poller
        // does: 300 loops asking back to back would leave a two-core machine
        // no time for the service's other answers, though none waits on the
        // silent service (each status that did held its request for seconds).
        stop_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return !looping; });
      }
    });
  }
  // Every loop has had its answer at least once, some while a check waited.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.load() < 600 && std::chrono::steady_clock::now() < until) {
    std::chrono::microseconds took{};
    TimedGet(service.port(), "/swagger.json", took);
  }
  EXPECT_GE(answered.load(), 600);
  for (const std::string target : {"/swagger.json", "/api/v1/idp/scim/v2/Users"}) {
    EXPECT_LT(P99(service.port(), target), std::chrono::seconds(1)) << target;
  }
  EXPECT_LE(ConnectionsTo(vqs.port()), 2);
  {
    std::lock_guard lock(stop_mu);
    looping = false;
  }
  stop_cv.notify_all();
  for (auto& t : loops) t.join();
  StopsWithinSeconds(service);
}

}  // namespace
}  // namespace tavix::app
