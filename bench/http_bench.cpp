// Requests per second of the HTTP front against a bare Beast server answering
// the same bytes, both on loopback in this process, measured with wrk:
// throughput and the 99th percentile latency of each. Then the whole request
// chain (CORS, error envelope, per-address limits with "X-Forwarded-For"
// rotated, environment switch, shadow guard, scopes, scope and signature
// checks) in front of an operation answering fixed bytes, against the same
// loopback server answering those bytes without the chain; in the cloud-side
// environment, and in the local one with "X-Userid" looked up on the
// substitute user platform per request. On the same local front, the ping
// against "/swagger.json", and the scoped read of the import scope with its
// scopes looked up on the platform against the same chain with the scopes
// answered in this process; each row's ratio over the three runs is summed
// up as its minimum and median. Then a cheap GET at 64 connections
// while 32 handlers wait on a peer, against the same GET with none waiting;
// the p99 of "/swagger.json" and of a SCIM read through the front while 300
// uploads stall and while 300 requests wait on a silent directory, against
// the same requests on the idle front; and the peak memory of 8 concurrent
// 64 MiB JSON bodies against the body budget.
// Usage: http_bench [seconds=3] [connections=16] [wrk threads=2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>  // before Boost.Asio, whose awaitable.hpp uses std::exchange
#include <vector>

#include "api/api.h"
#include "api/description/description.h"
#include "api/responders.h"
#include "curl_poster.h"
#include "gateway/rest/zorvo_api.h"
#include "gateway/strategy/strategy_manager.h"
#include "http/auth/auth_controller.h"
#include "http/auth/auth_service.h"
#include "http/front/http_server.h"
#include "http/guard/front_guards.h"
#include "http/panic_handler.h"
#include "http/server.h"
#include "http/shadow/shadow_service.h"
#include "lib/http/client.h"
#include "lib/log/logger.h"
#include "support/fake_local_configs.h"
#include "support/strategy_doubles.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"
#include "wrk_runner.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The baseline: accepts, reads a request, answers fixed bytes, keeps alive.
class BareServer {
 public:
  BareServer(int threads, unsigned status, std::string content_type, std::string body)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        status_(status),
        content_type_(std::move(content_type)),
        body_(std::move(body)) {
    Accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, BareServer& srv) : stream(std::move(s)), server(srv) {}
    void Read() {
      req = {};
      bhttp::async_read(
          stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->res = {};
            self->res.version(self->req.version());
            self->res.result(self->server.status_);
            self->res.set(bhttp::field::content_type, self->server.content_type_);
            self->res.body() = self->server.body_;
            self->res.keep_alive(self->req.keep_alive());
            self->res.prepare_payload();
            bhttp::async_write(self->stream, self->res, [self](beast::error_code ec, size_t) {
              if (!ec) self->Read();
            });
          });
    }
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::response<bhttp::string_body> res;
    BareServer& server;
  };
  void Accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s), *this)->Read();
      Accept();
    });
  }
  net::io_context io_;
  tcp::acceptor acceptor_;
  unsigned status_;
  std::string content_type_;
  std::string body_;
  std::vector<std::thread> threads_;
};

WrkResult Wrk(int port, const std::string& path, int seconds, int connections, int threads,
              const std::string& script = "") {
  return RunWrk("wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                " -d" + std::to_string(seconds) + "s " +
                (script.empty() ? "" : "-s " + script + " ") +
                "http://127.0.0.1:" + std::to_string(port) + path);
}

// A wrk script: each request from another "X-Forwarded-For" address (65536
// of them, so no address nears its limit), with `extra` headers.
std::string WriteScript(const std::filesystem::path& dir, const std::string& name,
                        const std::string& extra) {
  std::string path = (dir / name).string();
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return "";
  std::fprintf(f,
               "local n = 0\n"
               "request = function()\n"
               "  n = n + 1\n"
               "  local h = {[\"X-Forwarded-For\"] = \"10.\" .. (n %% 256) .. \".\" .. "
               "(math.floor(n / 256) %% 256) .. \".1\"%s}\n"
               "  return wrk.format(\"GET\", nil, h)\n"
               "end\n",
               extra.c_str());
  std::fclose(f);
  return path;
}

// Scopes answered in this process: the chain as it is with the platform's
// round trip taken out.
class LocalScopes final : public tavix::auth::AuthService {
 public:
  tavix::Result<std::vector<std::string>> FetchUserScopes(const std::string&) override {
    return std::vector<std::string>{"view:directory:ldap-config"};
  }
  tavix::Result<std::optional<std::vector<std::string>>> FetchUserScopesIn(
      const std::string& id, const std::string&) override {
    auto scopes = FetchUserScopes(id);
    if (!scopes) return tavix::Fail(scopes.error());
    return std::optional<std::vector<std::string>>(std::move(*scopes));
  }
};

// The front over the substitute user platform (one user with the ping's
// scope-free access and a view scope), with the ping and the scoped read of
// the import scope answered by `body`; with `local_scopes` the scopes are
// answered in this process instead of by the platform.
struct Front {
  Front(bool vqs, const std::string& body,
        std::shared_ptr<tavix::auth::AuthService> local_scopes = nullptr,
        std::function<void(tavix::api::TavixDirectoryAPI&)> more_routes = nullptr) {
    using namespace tavix;
    platform.ListenUnix((dir.path() / "qrv.sock").string());
    platform.AddUser({{"unique_id", "admin"}, {"scopes", {"view:directory:ldap-config"}}});
    props->Set("path.qrv_go.jsonrpc_sock", (dir.path() / "qrv.sock").string());
    props->Set("zorvo.api", "http://127.0.0.1:1");
    auto logger = log::CreateLogger("bench", log::Level::kWarning);
    (void)cfg->SetBool(cfgs::kVqsEnable, vqs);
    auto env = env::NewEnvManager(cfg, logger);
    manager = gateway::NewServiceStrategyManager(cfg, props, logger, env,
                                                 std::make_shared<gateway::testing::NoSettings>());
    manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                          std::make_shared<gateway::testing::FakeShadow>());
    http::HttpServerParts parts;
    parts.controller.Auth = std::make_shared<auth::AuthController>(
        local_scopes ? local_scopes : auth::NewAuthService(logger, manager));
    std::shared_ptr<rest::ZorvoAPI> zorvo = rest::NewZorvoAPI(*props);
    parts.modes = std::make_shared<controller::SystemController>(
        logger, nullptr, nullptr, nullptr, nullptr, false, shadow::NewShadowService(logger, zorvo),
        env, cfg);
    parts.loggers = [logger](const std::string&) { return logger; };
    parts.cfg = cfg;
    parts.env = env;
    guards = guard::NewFrontGuards();
    parts.idp_limiter = guards.idp_requests;
    parts.sig_keys = std::make_shared<http::RequestSigKeys>();
    parts.vqs_setup =
        std::make_shared<http::VqsSetupCheck>([] { return Result<bool>(true); }, logger);
    auto answer = api::NewResponder(200, api::ProduceValue::Json(body));
    parts.after_routes = [answer, more_routes](api::TavixDirectoryAPI& a) {
      auto fixed = [answer](api::OperationParams&) -> Result<api::ResponderPtr> { return answer; };
      a.IdpEndpointPingHandler = fixed;
      a.LdapGetLdapImportScopeHandler = fixed;
      if (more_routes) more_routes(a);
    };
    http::HttpServerOptions options;
    options.server.threads = 4;
    auto made = http::NewHttpServer(std::move(parts), std::move(options));
    if (made) front = std::move(*made);
    if (front && !front->Run(Context::Background())) front.reset();
  }
  ~Front() {
    if (front) (void)front->Shutdown(tavix::Context::Background());
  }
  tavix::testing::TempDir dir{"http-bench"};
  tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<tavix::props::AppPropsImpl> props =
      std::make_shared<tavix::props::AppPropsImpl>();
  std::shared_ptr<tavix::gateway::ServiceStrategyManager> manager;
  tavix::guard::FrontGuards guards;
  std::unique_ptr<tavix::http::HttpServer> front;
};

// Handlers that wait on a peer until released, beside a cheap answer.
struct Holder {
  std::mutex mu;  // guards holding and released
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
};

long SelfKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A cheap GET at 64 connections with none and with 32 handlers waiting.
void WaitingHandlers(const tavix::http::ServerOptions& options, const tavix::log::LoggerPtr& logger,
                     int seconds, int wrk_threads, const std::string& wire) {
  auto holder = std::make_shared<Holder>();
  auto server = tavix::http::NewServer(
      [holder, wire](tavix::api::Request& r, tavix::api::ResponseWriter& w) {
        if (r.path == "/hold") {
          std::unique_lock lock(holder->mu);
          ++holder->holding;
          holder->cv.notify_all();
          holder->cv.wait(lock, [&] { return holder->released; });
        }
        w.SetHeader("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(wire);
      },
      options, logger);
  if (!server->Run(tavix::Context::Background())) return;
  constexpr int kHeld = 32;
  WrkResult none = Wrk(server->Port(), "/cheap", seconds, 64, wrk_threads);
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = ConnectLoopback(server->Port());
    if (fd < 0) continue;
    const std::string req = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) continue;
    held.push_back(fd);
  }
  {
    std::unique_lock lock(holder->mu);
    holder->cv.wait(lock, [&] { return holder->holding >= static_cast<int>(held.size()); });
  }
  WrkResult waiting = Wrk(server->Port(), "/cheap", seconds, 64, wrk_threads);
  {
    std::lock_guard lock(holder->mu);
    holder->released = true;
    holder->cv.notify_all();
  }
  for (int fd : held) ::close(fd);
  std::printf(
      "cheap GET, 64 connections: %d handlers waiting p50 %.2f ms p99 %.2f ms %.0f req/s;"
      "   none waiting p50 %.2f ms p99 %.2f ms %.0f req/s;   p50 ratio %.2f   p99 ratio %.2f"
      "   throughput ratio %.2f\n",
      static_cast<int>(held.size()), waiting.p50_ms, waiting.p99_ms, waiting.rps, none.p50_ms,
      none.p99_ms, none.rps, none.p50_ms > 0 ? waiting.p50_ms / none.p50_ms : 0,
      none.p99_ms > 0 ? waiting.p99_ms / none.p99_ms : 0,
      none.rps > 0 ? waiting.rps / none.rps : 0);
  (void)server->Shutdown(tavix::Context::Background());
}

// Opens `count` connections that each send `request` and then nothing more.
std::vector<int> SendAndStall(int port, const std::string& request, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ConnectLoopback(port);
    if (fd < 0) continue;
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// The p99 of "/swagger.json" and of a SCIM read (answering fixed bytes) at 8
// connections on the idle front, while 300 uploads stall after 10 of their
// 100 bytes, and while 300 user searches wait on a directory that does not
// answer (their handler waits until released).
void StalledRequests(const std::string& body, int seconds, int wrk_threads) {
  auto holder = std::make_shared<Holder>();
  auto answer = tavix::api::NewResponder(200, tavix::api::ProduceValue::Json(body));
  Front front(false, body, nullptr, [holder, answer](tavix::api::TavixDirectoryAPI& a) {
    a.ScimSearchViaGetHandler =
        [answer](tavix::api::OperationParams&) -> tavix::Result<tavix::api::ResponderPtr> {
      return answer;
    };
    a.LdapSearchLdapUserHandler =
        [holder, answer](tavix::api::OperationParams&) -> tavix::Result<tavix::api::ResponderPtr> {
      std::unique_lock lock(holder->mu);
      ++holder->holding;
      holder->cv.notify_all();
      holder->cv.wait(lock, [&] { return holder->released; });
      return answer;
    };
  });
  if (!front.front) return;
  const int port = front.front->Port();
  const std::string scim = "/api/v1/idp/scim/v2/Users";
  constexpr int kStalled = 300;
  auto measure = [&](const char* state, const WrkResult& idle_docs, const WrkResult& idle_scim) {
    WrkResult docs = Wrk(port, "/swagger.json", seconds, 8, wrk_threads);
    WrkResult read = Wrk(port, scim, seconds, 8, wrk_threads);
    std::printf(
        "%-34s /swagger.json p99 %8.2f ms (idle %8.2f ms) p99 ratio %.2f;   SCIM read p99 %8.2f "
        "ms (idle %8.2f ms) p99 ratio %.2f\n",
        state, docs.p99_ms, idle_docs.p99_ms,
        idle_docs.p99_ms > 0 ? docs.p99_ms / idle_docs.p99_ms : 0, read.p99_ms, idle_scim.p99_ms,
        idle_scim.p99_ms > 0 ? read.p99_ms / idle_scim.p99_ms : 0);
  };
  WrkResult idle_docs = Wrk(port, "/swagger.json", seconds, 8, wrk_threads);
  WrkResult idle_scim = Wrk(port, scim, seconds, 8, wrk_threads);
  std::vector<int> uploads = SendAndStall(port,
                                          "POST /api/v1/admin/ldap/setup HTTP/1.1\r\nHost: x\r\n"
                                          "Content-Type: application/json\r\n"
                                          "Content-Length: 100\r\n\r\n{\"host\":\"h",
                                          kStalled);
  measure("300 uploads stalled", idle_docs, idle_scim);
  for (int fd : uploads) ::close(fd);
  std::vector<int> searches = SendAndStall(
      port, "GET /api/v1/user/ldap/users/search?email=u HTTP/1.1\r\nHost: x\r\n\r\n", kStalled);
  {
    // The peer lane's share of the pool is running; the rest wait for it.
    std::unique_lock lock(holder->mu);
    holder->cv.wait_for(lock, std::chrono::seconds(10), [&] { return holder->holding >= 64; });
  }
  measure("300 waiting on a silent directory", idle_docs, idle_scim);
  {
    std::lock_guard lock(holder->mu);
    holder->released = true;
    holder->cv.notify_all();
  }
  for (int fd : searches) ::close(fd);
}

// Peak memory of 8 concurrent 64 MiB JSON bodies to the directory setup
// (bound and validated, then refused for the missing host), against the body
// budget.
void BigBodies(const tavix::api::Handler& root, tavix::http::ServerOptions options,
               const tavix::log::LoggerPtr& logger) {
  options.body_limit = 128ull << 20;
  auto server = tavix::http::NewServer(root, options, logger);
  if (!server->Run(tavix::Context::Background())) return;
  const std::string body =
      R"({"ldap_impl":"ldap","bind_dn":")" + std::string((64u << 20) - 64, 'd') + R"("})";
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/v1/admin/ldap/setup";
  const long idle = SelfKiB("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  constexpr int kBodies = 8;
  std::vector<long> statuses(kBodies);
  std::vector<std::thread> clients;
  for (int i = 0; i < kBodies; ++i) {
    clients.emplace_back([&, i] {
      tavix::bench::CurlJsonPoster poster(url);
      poster.Post(body);
      statuses[i] = poster.status();
    });
  }
  for (auto& t : clients) t.join();
  const long peak = SelfKiB("VmHWM:");
  int decoded = 0, refused = 0;
  for (long s : statuses) (s == 503 ? refused : decoded) += 1;
  const double budget_mib = static_cast<double>(options.body_budget >> 20);
  const double grown_mib = static_cast<double>(peak - idle) / 1024;
  std::printf(
      "8 x 64 MiB JSON bodies at once: %d decoded, %d refused 503; peak %.0f MiB over idle %.0f "
      "MiB, budget %.0f MiB: memory ratio (peak - idle) / budget %.2f\n",
      decoded, refused, grown_mib, static_cast<double>(idle) / 1024, budget_mib,
      grown_mib / budget_mib);
  (void)server->Shutdown(tavix::Context::Background());
}

// Each row's throughput ratio of every run, for the summary.
std::vector<std::pair<std::string, std::vector<double>>>& Ratios() {
  static std::vector<std::pair<std::string, std::vector<double>>> ratios;
  return ratios;
}

void Summary() {
  for (auto& [name, runs] : Ratios()) {
    std::sort(runs.begin(), runs.end());
    std::printf("%-34s throughput ratio over %zu runs: min %.2f median %.2f\n", name.c_str(),
                runs.size(), runs.front(), runs[runs.size() / 2]);
  }
}

void Row(const char* name, const WrkResult& ours, const WrkResult& base, const char* base_name) {
  const double ratio = base.rps > 0 ? ours.rps / base.rps : 0;
  auto& all = Ratios();
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.first == name; });
  if (it == all.end()) it = all.insert(all.end(), {name, {}});
  it->second.push_back(ratio);
  std::printf(
      "%-34s %10.0f req/s p99 %8.2f ms   %s %10.0f req/s p99 %8.2f ms   throughput ratio %.2f\n",
      name, ours.rps, ours.p99_ms, base_name, base.rps, base.p99_ms, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  int wrk_threads = argc > 3 ? std::atoi(argv[3]) : 2;
  constexpr int kServerThreads = 4;
  if (std::system("command -v wrk >/dev/null") != 0) {
    std::fprintf(stderr, "wrk is not installed\n");
    return 1;
  }
  auto description = tavix::api::LoadDescription();
  if (!description) {
    std::fprintf(stderr, "%s\n", description.error().Text().c_str());
    return 1;
  }
  auto api = tavix::api::NewTavixDirectoryAPI(std::move(*description));
  auto logger = tavix::log::CreateDebugLogger("bench");
  tavix::http::ServerOptions options;
  options.threads = kServerThreads;
  auto server =
      tavix::http::NewServer(tavix::http::WithPanicHandler(api->Serve(), logger), options, logger);
  if (!server->Run(tavix::Context::Background())) return 1;

  struct Path {
    const char* name;
    const char* path;
    unsigned status;
    const char* body;
  };
  const Path paths[] = {
      {"501 unbound operation", "/api/v1/admin/ldap/config/import", 501,
       "\"operation ldap.GetLdapImportConfig has not yet been implemented\"\n"},
      {"404 unknown path", "/api/v1/nothing", 404,
       R"({"code":404,"message":"path /api/v1/nothing was not found"})"},
  };
  std::printf(
      "wrk: %d s, %d connections, %d threads; servers: %d threads, plain HTTP on loopback\n",
      seconds, connections, wrk_threads, kServerThreads);
  for (const auto& p : paths) {
    BareServer bare(kServerThreads, p.status, "application/json", p.body);
    WrkResult ours = Wrk(server->Port(), p.path, seconds, connections, wrk_threads);
    WrkResult base = Wrk(bare.Port(), p.path, seconds, connections, wrk_threads);
    std::printf(
        "%-24s service %10.0f req/s p99 %8.2f ms   bare Beast %10.0f req/s p99 %8.2f ms   "
        "throughput ratio %.2f   p99 ratio %.2f\n",
        p.name, ours.rps, ours.p99_ms, base.rps, base.p99_ms,
        base.rps > 0 ? ours.rps / base.rps : 0, base.p99_ms > 0 ? ours.p99_ms / base.p99_ms : 0);
  }
  BigBodies(api->Serve(), options, logger);
  (void)server->Shutdown(tavix::Context::Background());

  // The whole chain in front of fixed bytes, against the same loopback
  // server answering those bytes at once.
  const std::string body = R"({"code":1,"codeS":"CODE_SUCCESS","msg":""})";
  const std::string wire = body + "\n";  // what the JSON writer sends
  const std::string ping = "/api/v1/idp/sso/ping?ping_id=1";
  auto plain = tavix::http::NewServer(
      [&wire](tavix::api::Request&, tavix::api::ResponseWriter& w) {
        w.SetHeader("Content-Type", "application/json");
        w.WriteHeader(200);
        w.Write(wire);
      },
      options, logger);
  if (!plain->Run(tavix::Context::Background())) return 1;
  BareServer bare(kServerThreads, 200, "application/json", wire);
  Front vqs(true, body);
  Front qrv(false, body);
  Front local(false, body, std::make_shared<LocalScopes>());
  if (!vqs.front || !qrv.front || !local.front) {
    std::fprintf(stderr, "the front did not start\n");
    return 1;
  }
  std::string rotate = WriteScript(vqs.dir.path(), "rotate.lua", "");
  std::string with_user = WriteScript(vqs.dir.path(), "user.lua", ", [\"X-Userid\"] = \"admin\"");
  const std::string scoped = "/api/v1/admin/ldap/import-scope";
  for (int run = 1; run <= 3; ++run) {
    std::printf("run %d\n", run);
    WrkResult base = Wrk(plain->Port(), ping, seconds, connections, wrk_threads, rotate);
    WrkResult beast = Wrk(bare.Port(), ping, seconds, connections, wrk_threads, rotate);
    WrkResult chain = Wrk(vqs.front->Port(), ping, seconds, connections, wrk_threads, rotate);
    WrkResult user = Wrk(qrv.front->Port(), ping, seconds, connections, wrk_threads, with_user);
    WrkResult docs = Wrk(qrv.front->Port(), "/swagger.json", seconds, connections, wrk_threads);
    WrkResult free = Wrk(qrv.front->Port(), ping, seconds, connections, wrk_threads, rotate);
    WrkResult read = Wrk(qrv.front->Port(), scoped, seconds, connections, wrk_threads, with_user);
    WrkResult near = Wrk(local.front->Port(), scoped, seconds, connections, wrk_threads, with_user);
    Row("chain, cloud-side (VQS)", chain, base, "server alone");
    Row("chain, local, X-Userid looked up", user, base, "server alone");
    Row("server alone", base, beast, "bare Beast");
    Row("ping through the chain", free, docs, "/swagger.json");
    Row("scoped read, platform look-up", read, near, "local scopes");
    std::fflush(stdout);
  }
  Summary();
  (void)plain->Shutdown(tavix::Context::Background());
  WaitingHandlers(options, logger, seconds, wrk_threads, wire);
  StalledRequests(body, seconds, wrk_threads);
  return 0;
}
