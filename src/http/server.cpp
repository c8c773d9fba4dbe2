#include "http/server.h"

#include <strings.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavix::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class ServerImpl;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerImpl& server)
      : peer_(PeerAddress(socket)), stream_(std::move(socket)), server_(server) {}
  void Start();
  void Close();

 private:
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Handle();
  void Refuse(bhttp::status status);
  void Send(bool keep_alive);
  void OnWrite(beast::error_code ec, bool keep_alive);
  void EndRequest();

  static std::string PeerAddress(const tcp::socket& socket);

  const std::string peer_;  // the peer's address, fixed for the connection
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  api::RequestBody body_;
  uint64_t limit_ = 0;
  bool active_ = false;  // a request is being served (only touched on the session's strand)
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);
  bhttp::response<bhttp::string_body> res_;
  ServerImpl& server_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(api::Handler root, ServerOptions options, log::LoggerPtr logger)
      : root_(std::move(root)),
        options_(std::move(options)),
        logger_(std::move(logger)),
        acceptor_(net::make_strand(io_)) {}
  ~ServerImpl() override { Stop(); }

  Status Run(const Context&) override {
    beast::error_code ec;
    auto address = net::ip::make_address(options_.address, ec);
    if (ec) return Failf("listen tcp {}:{}: {}", options_.address, options_.port, ec.message());
    tcp::endpoint ep(address, static_cast<unsigned short>(options_.port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return Failf("listen tcp {}:{}: {}", options_.address, options_.port, ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    Accept();
    for (int i = 0; i < std::max(1, options_.threads); ++i) threads_.emplace_back([this] { io_.run(); });
    return Ok();
  }

  Status Shutdown(const Context&) override {
    std::vector<std::weak_ptr<Session>> idle;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Ok();
      stopping_ = true;
      for (auto& [s, w] : sessions_) idle.push_back(w);
    }
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    for (auto& w : idle) {
      if (auto s = w.lock()) s->Close();
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return active_ == 0; });
    }
    Stop();
    return Ok();
  }

  int Port() const override { return port_; }

  const ServerOptions& options() const { return options_; }
  const api::Handler& root() const { return root_; }
  const log::LoggerPtr& logger() const { return logger_; }

  void Register(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    sessions_[s.get()] = s;
  }
  void Unregister(Session* s) {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
  }
  // A request begins; false while shutting down.
  bool BeginRequest() {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++active_;
    return true;
  }
  void EndRequest() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

 private:
  void Accept() {
    acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec != net::error::operation_aborted && !stopping()) {
          logger_->Warnf("Http failed {}", ec.message());
        }
        if (!acceptor_.is_open()) return;
      } else {
        auto s = std::make_shared<Session>(std::move(socket), *this);
        Register(s);
        s->Start();
      }
      Accept();
    });
  }

  void Stop() {
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  api::Handler root_;
  ServerOptions options_;
  log::LoggerPtr logger_;
  net::io_context io_;
  // On a strand of its own: the accept handler re-arms the next accept and
  // Shutdown closes the listener, from whichever pool threads run them.
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  int port_ = 0;
  std::mutex mu_;  // guards sessions_, active_, stopping_
  std::condition_variable cv_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  int active_ = 0;
  bool stopping_ = false;
};

bool IsMultipart(std::string_view content_type) {
  return content_type.size() >= 10 && ::strncasecmp(content_type.data(), "multipart/", 10) == 0;
}

std::string Session::PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

void Session::Start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void Session::Close() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->active_) return;  // the request in progress finishes first
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    self->stream_.socket().close(ignored);
  });
}

void Session::ReadHeader() {
  if (server_.stopping()) {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return server_.Unregister(this);
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.options().header_limit));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // our own limits apply
  stream_.expires_after(buffer_.size() > 0 ? server_.options().header_timeout : server_.options().idle_timeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      if (server_.BeginRequest()) {
        active_ = true;
        return Refuse(bhttp::status::request_header_fields_too_large);
      }
    }
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return server_.Unregister(this);
  }
  if (!server_.BeginRequest()) {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return server_.Unregister(this);
  }
  active_ = true;
  auto& req = parser_->get();
  auto ct = req[bhttp::field::content_type];
  bool multipart = IsMultipart(std::string_view(ct.data(), ct.size()));
  limit_ = multipart ? server_.options().multipart_limit : server_.options().body_limit;
  body_ = api::RequestBody();
  if (multipart) body_.SetSpill(server_.options().memory_limit, server_.options().spill_dir);
  if (auto len = parser_->content_length()) {
    body_.declared_length = *len;
    if (*len > limit_) return Refuse(bhttp::status::payload_too_large);
  }
  if (::strcasecmp(std::string(req[bhttp::field::expect]).c_str(), "100-continue") == 0 && !parser_->is_done()) {
    auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
    stream_.expires_after(server_.options().body_read_timeout);
    return bhttp::async_write(stream_, *cont,
                              [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                                if (ec) {
                                  self->EndRequest();
                                  beast::error_code ignored;
                                  self->stream_.socket().close(ignored);
                                  return self->server_.Unregister(self.get());
                                }
                                self->ReadBody();
                              });
  }
  ReadBody();
}

void Session::ReadBody() {
  if (parser_->is_done()) return Handle();
  auto& b = parser_->get().body();
  b.data = chunk_.data();
  b.size = chunk_.size();
  stream_.expires_after(server_.options().body_read_timeout);
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void Session::OnBody(beast::error_code ec) {
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    EndRequest();
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return server_.Unregister(this);
  }
  size_t got = chunk_.size() - parser_->get().body().size;
  if (got > 0) {
    if (body_.size() + got > limit_) return Refuse(bhttp::status::payload_too_large);
    if (auto st = body_.Append(std::string_view(chunk_.data(), got)); !st) {
      server_.logger()->Warnf("Http failed {}", st.error());
      return Refuse(bhttp::status::internal_server_error);
    }
  }
  ReadBody();
}

void Session::Handle() {
  auto& req = parser_->get();
  bool keep_alive = req.keep_alive();
  {
    api::Request r;
    r.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    size_t q = target.find('?');
    r.path = api::CleanPath(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& f : req) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(body_);
    r.peer_address = peer_;
    api::ResponseWriter w;
    try {
      server_.root()(r, w);
    } catch (...) {
      std::fprintf(stderr, "http: a handler raised a failure that nothing caught\n");
      w = api::ResponseWriter();
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("Internal Server Error");
    }
    res_ = {};
    res_.version(req.version());
    res_.result(static_cast<unsigned>(w.status()));
    for (const auto& h : w.headers().items()) res_.insert(h.name, h.value);
    res_.body() = w.body();
  }  // the request and its temporary files end here
  res_.keep_alive(keep_alive);
  res_.prepare_payload();
  Send(keep_alive);
}

void Session::Refuse(bhttp::status status) {
  res_ = {};
  res_.version(11);
  res_.result(status);
  res_.keep_alive(false);
  res_.prepare_payload();
  body_ = api::RequestBody();
  Send(false);
}

void Session::Send(bool keep_alive) {
  if (server_.stopping()) {
    keep_alive = false;
    res_.keep_alive(false);
  }
  stream_.expires_after(server_.options().body_read_timeout);
  bhttp::async_write(stream_, res_, [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
    self->OnWrite(ec, keep_alive);
  });
}

void Session::EndRequest() {
  if (!active_) return;
  active_ = false;
  server_.EndRequest();
}

void Session::OnWrite(beast::error_code ec, bool keep_alive) {
  EndRequest();
  if (ec || !keep_alive) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
    return server_.Unregister(this);
  }
  ReadHeader();
}

}  // namespace

std::unique_ptr<Server> NewServer(api::Handler root, ServerOptions options, log::LoggerPtr logger) {
  return std::make_unique<ServerImpl>(std::move(root), std::move(options), std::move(logger));
}

}  // namespace tavix::http
