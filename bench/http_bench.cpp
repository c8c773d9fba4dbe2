// Requests per second of the HTTP front against a bare Beast server answering
// the same bytes, both on loopback in this process, measured with wrk:
// throughput and the 99th percentile latency of each.
// Usage: http_bench [seconds=3] [connections=16] [wrk threads=2]
#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/description/description.h"
#include "http/panic_handler.h"
#include "http/server.h"
#include "lib/log/logger.h"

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
      bhttp::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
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

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;  // 99th percentile latency
};

WrkResult Wrk(int port, const std::string& path, int seconds, int connections, int threads) {
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                    " -d" + std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char line[512];
  WrkResult out;
  while (fgets(line, sizeof line, p) != nullptr) {
    double v = 0;
    char unit[8] = {};
    if (std::sscanf(line, " 99%% %lf%7s", &v, unit) == 2) {
      std::string u(unit);
      out.p99_ms = u == "us" ? v / 1000 : u == "s" ? v * 1000 : v;
    }
    if (std::sscanf(line, "Requests/sec: %lf", &out.rps) == 1) break;
  }
  pclose(p);
  return out;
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
  auto server = tavix::http::NewServer(tavix::http::WithPanicHandler(api->Serve(), logger), options, logger);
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
      {"404 unknown path", "/api/v1/nothing", 404, R"({"code":404,"message":"path /api/v1/nothing was not found"})"},
  };
  std::printf("wrk: %d s, %d connections, %d threads; servers: %d threads, plain HTTP on loopback\n", seconds,
              connections, wrk_threads, kServerThreads);
  for (const auto& p : paths) {
    BareServer bare(kServerThreads, p.status, "application/json", p.body);
    WrkResult ours = Wrk(server->Port(), p.path, seconds, connections, wrk_threads);
    WrkResult base = Wrk(bare.Port(), p.path, seconds, connections, wrk_threads);
    std::printf(
        "%-24s service %10.0f req/s p99 %8.2f ms   bare Beast %10.0f req/s p99 %8.2f ms   "
        "throughput ratio %.2f   p99 ratio %.2f\n",
        p.name, ours.rps, ours.p99_ms, base.rps, base.p99_ms, base.rps > 0 ? ours.rps / base.rps : 0,
        base.p99_ms > 0 ? ours.p99_ms / base.p99_ms : 0);
  }
  (void)server->Shutdown(tavix::Context::Background());
  return 0;
}
