/*
 * Runs a blocking server with one accept thread and one thread per connection, sharing the state
 * in Impl under `mu`. A connection reads a request, Record stores it and chooses the answer, and
 * Serve then stalls, upgrades to a websocket, or writes the response and loops while the client
 * keeps the connection alive. Tests script and inspect that shared state while connections are
 * being served. Stop ends blocked calls through socket shutdowns and the condition variable, then
 * joins the threads.
 */
#include "http_test_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <set>
#include <thread>

#include "lib/http/client.h"

namespace tavix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  return http::FindHeader(headers, name);
}

std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

struct HttpTestServer::Impl {
  HttpTestServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  std::deque<ScriptedResponse> queue;
  Handler handler;
  WebsocketHandler ws_handler;
  std::vector<RecordedRequest> requests;
  // Descriptors that Stop() shuts down. An entry has to leave before its socket is closed, since
  // the system can hand the number out again.
  std::set<int> open_fds;
  std::vector<std::thread> connections;
  uint64_t release_gen = 0;
  bool stopping = false;

  // The scripted answer, the handler's, or `fallback`.
  ScriptedResponse Record(RecordedRequest req, ScriptedResponse fallback = {}) {
    std::unique_lock lock(mu);
    // Recorded before an answer is chosen, so a test waiting for the request wakes even when the
    // answer stalls.
    requests.push_back(req);
    cv.notify_all();
    if (!queue.empty()) {
      auto r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    if (handler) {
      // Called on a copy without the lock, so a handler may use Requests() or Enqueue(), which
      // take `mu`. Several connections can be in the handler at once.
      auto h = handler;
      lock.unlock();
      return h(req);
    }
    return fallback;
  }

  // Serves an accepted websocket: every text message in gets the handler's
  // messages back, until the peer or Stop() ends the connection.
  template <typename Stream>
  void ServeWebsocket(Stream& stream, const bhttp::request<bhttp::string_body>& upgrade,
                      const WebsocketHandler& handle) {
    namespace websocket = boost::beast::websocket;
    websocket::stream<Stream&> ws(stream);
    ws.read_message_max(64 * 1024 * 1024);
    beast::error_code ec;
    ws.accept(upgrade, ec);
    if (ec) return;
    for (;;) {
      beast::flat_buffer in;
      ws.read(in, ec);
      if (ec) return;
      for (const auto& out : handle(beast::buffers_to_string(in.data()))) {
        ws.text(true);
        ws.write(asio::buffer(out), ec);
        if (ec) return;
      }
    }
  }

  // Holds a stalled connection until Release() or Stop().
  void AwaitRelease() {
    std::unique_lock lock(mu);
    // A counter instead of a flag lets one Release() end several waiting stalls and still leave
    // later ones held: entering at 2, this waits for 3 or for stopping.
    uint64_t gen = release_gen;
    cv.wait(lock, [&] { return stopping || release_gen != gen; });
  }

  template <typename Stream>
  void Serve(Stream& stream) {
    // Outlives the loop because a read can take in bytes of the next request, which the next pass
    // must find here.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      // Ends the connection on a closed peer, a malformed request, a body over the limit or the
      // shutdown from Stop().
      if (ec) return;
      auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& f : msg)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = msg.body();
      bool keep_alive = msg.keep_alive();
      WebsocketHandler ws_handle;
      if (boost::beast::websocket::is_upgrade(msg)) {
        std::lock_guard lock(mu);
        ws_handle = ws_handler;
      }
      // For an upgrade with a websocket handler only the fallback changes to 101; a queued answer
      // or the plain handler still goes first.
      ScriptedResponse answer =
          Record(std::move(rec), ws_handle ? ScriptedResponse{101, {}, {}} : ScriptedResponse{});
      if (answer.stall) {
        AwaitRelease();
        return;
      }
      if (ws_handle && answer.status == 101) {
        ServeWebsocket(stream, msg, ws_handle);
        return;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(answer.status));
      for (const auto& [k, v] : answer.headers) res.insert(k, v);
      // Answers that cannot carry a body (1xx, 204, 304) are sent without one.
      bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
      // A scripted body is dropped for these, because prepare_payload throws when such a status
      // has one.
      if (!bodiless) res.body() = answer.body;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      if (ec || !keep_alive) return;
    }
  }

  void Connection(tcp::socket socket) {
    int fd = socket.native_handle();
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) Serve(stream);
    } else {
      Serve(socket);
    }
    {
      std::lock_guard lock(mu);
      open_fds.erase(fd);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Held from the stopping check to the insert, so a new connection is either seen by Stop()
      // in `open_fds` or dropped here.
      std::lock_guard lock(mu);
      // Tested before `ec`, because the shutdown in Stop() makes accept fail and the loop would
      // otherwise keep retrying.
      if (stopping) return;
      if (ec) continue;
      open_fds.insert(socket.native_handle());
      connections.emplace_back(
          [this, s = std::move(socket)]() mutable { Connection(std::move(s)); });
    }
  }
};

HttpTestServer::HttpTestServer(HttpTestServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_file.empty()) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file);
    impl_->tls->use_private_key_file(impl_->options.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With port 0 the system chose one at bind, so the real number is read back.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, because the loop and its connections use `acceptor` and `tls` without a lock.
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::BaseUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpTestServer::LocalhostUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://localhost:" + std::to_string(impl_->port);
}

void HttpTestServer::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

void HttpTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void HttpTestServer::SetWebsocketHandler(WebsocketHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_handler = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t HttpTestServer::ConnectionsAccepted() const {
  std::lock_guard lock(impl_->mu);
  // Finished threads stay in the vector until Stop(), so closed connections count too.
  return impl_->connections.size();
}

size_t HttpTestServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool HttpTestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts from the server's start: after 2 requests, waiting for one more takes n = 3.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void HttpTestServer::Release() {
  std::lock_guard lock(impl_->mu);
  ++impl_->release_gen;
  impl_->cv.notify_all();
}

// Must not be called from a handler, which runs on one of the threads joined here. A second call
// returns at once.
void HttpTestServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->cv.notify_all();
    // Wakes the blocked accept and every blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first, so no connection is added after the vector is taken.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads = std::move(impl_->connections);
  }
  // Joined without `mu`, because a finishing connection takes it to remove its descriptor.
  for (auto& t : threads) t.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace tavix::testing
