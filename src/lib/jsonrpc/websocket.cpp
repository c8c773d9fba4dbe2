/*
 * Turns a ws or wss address into a JSON-RPC client. The public dial functions split the address
 * into a target and handshake headers, build one TLS context and give NewClient a dial function
 * that owns all it needs. That function resolves, connects, sets up TLS for wss and upgrades to
 * websocket, driving the io context on the calling thread. The connected stream and its context
 * then move into a connection object whose own thread runs the event loop. From there reads,
 * writes and the close are posted to that thread while the callers block on futures.
 */
#include "lib/jsonrpc/websocket.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "lib/jsonrpc/json_scan.h"
#include "lib/jsonrpc/socket_conn.h"
#include "lib/strings/ascii.h"
#include "lib/strings/base64.h"
#include "lib/strings/percent.h"
#include "lib/strings/quote.h"

namespace tavix::jsonrpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The handshake's own limit when the dial's context has none.
constexpr std::chrono::seconds kHandshakeTimeout{30};

// ---------------------------------------------------------------- addresses

struct Url {
  std::string scheme;  // lower case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // as written, brackets kept for IPv6
  std::string port;  // empty when not written
  std::string rest;  // path, query and fragment as written
};

// User information escaped as a URL writes it: unreserved characters and
// sub-delimiters stay, everything else is percent-escaped.
std::string EscapeUserInfo(std::string_view s) {
  return strings::PercentEncode(s, [](unsigned char c) {
    return strings::IsUrlUnreserved(c) ||
           std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The address with the password of its user information (if any) replaced
// by "xxxxx", for error texts.
std::string Redacted(std::string_view address) {
  size_t start = address.find("://");
  if (start == std::string_view::npos) return std::string(address);
  start += 3;
  size_t end = address.find_first_of("/?#", start);
  std::string_view authority =
      address.substr(start, end == std::string_view::npos ? end : end - start);
  // The last '@' ends the user information, so a password that holds an unescaped '@' is still
  // covered whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t sep = authority.substr(0, at).find(':');
  if (sep == std::string_view::npos) return std::string(address);
  std::string out(address);
  out.replace(start + sep + 1, at - sep - 1, "xxxxx");
  return out;
}

// Written by hand, not with libcurl's URL parser: that one takes a single
// slash after the scheme ("ws:/host"), keeps a broken escape in the user
// information as it stands and rewrites the path ("/a/../b" becomes "/b"),
// while the address must be refused or handed on as written.
Result<Url> ParseUrl(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Failf("parse {}: {}", strings::Quote(Redacted(address)), why);
  };
  // Read as unsigned, since a plain char from 0x80 up may be negative and would then count as
  // below 0x20.
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
  }
  size_t colon = address.find(':');
  if (colon == 0) return bad("missing protocol scheme");
  Url u;
  if (colon == std::string_view::npos || address.substr(colon + 1, 2) != "//") {
    return bad("missing host");
  }
  u.scheme = strings::AsciiLower(address.substr(0, colon));
  std::string_view after = address.substr(colon + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t sep = info.find(':');
    // Without a ':' sep is npos and substr takes the whole text as the user name. The password
    // then stays unset, which differs from the empty password of "bob:".
    auto user = strings::PercentDecode(info.substr(0, sep));
    if (!user) return bad("invalid URL escape in user information");
    u.user = *user;
    if (sep != std::string_view::npos) {
      auto pass = strings::PercentDecode(info.substr(sep + 1));
      if (!pass) return bad("invalid URL escape in user information");
      u.password = *pass;
    }
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so for a bracketed host the port is looked for behind
  // the ']'.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    // The port keeps its ':' here so that both branches go through the same check below.
    port = host.substr(c);
    host = host.substr(0, c);
  }
  if (!port.empty()) {
    // Catches text straight after the bracket, as in "[::1]80"; the other branch cuts at a ':' and
    // passes.
    if (port.front() != ':') return bad("invalid port after host");
    // "host:" leaves an empty port, which counts as not written, so the default of the scheme
    // applies.
    port.remove_prefix(1);
    for (char c : port) {
      if (c < '0' || c > '9')
        return bad(fmt::format("invalid port {} after host", strings::Quote(port)));
    }
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

// Serves both the rebuilt address and the Host of the upgrade request; a port that was not written
// is left out of both.
std::string HostPort(const Url& u) { return u.port.empty() ? u.host : u.host + ":" + u.port; }

// ---------------------------------------------------------------- connection

// Runs the io context on the calling thread until `done` is set.
void RunUntil(asio::io_context& io, const bool& done) {
  // An io context that has run out of work stays stopped and run_one would return 0 at once. The
  // caller must start its operation and clear `done` before calling.
  io.restart();
  // run_one blocks for one handler at a time; 0 means that no work is left, which ends the loop
  // even when `done` is still false.
  while (!done && io.run_one() > 0) {
  }
}

// One websocket connection. Every operation on the stream runs on the
// connection's own io thread, so the one reader and the one writer (the codec
// keeps writers apart) never touch the stream at the same time.
template <typename Stream>
class wsConn : public Conn {
 public:
  // Takes over a stream whose handshake is complete. The thread starts in the body, when the
  // members declared after thread_ exist too. The work guard keeps run() from returning while no
  // operation is pending.
  wsConn(std::unique_ptr<asio::io_context> io, std::unique_ptr<Stream> ws)
      : io_(std::move(io)), ws_(std::move(ws)), work_(asio::make_work_guard(*io_)) {
    thread_ = std::thread([this] { io_->run(); });
  }
  // Closing first makes a pending read or write end while the loop still runs. The thread is
  // joined before any member is destroyed. Must not run on the io thread, which would wait for
  // itself.
  ~wsConn() override {
    (void)Close();
    work_.reset();
    io_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Shuts the socket on the io thread and waits for it, so the stream is not touched from two
  // threads. No websocket close frame is sent. Calling it again meets a closed socket, whose error
  // is ignored. A call from the io thread would block forever.
  Status Close() override {
    std::promise<void> done;
    asio::post(*io_, [&] {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*ws_).socket().close(ignored);
      done.set_value();
    });
    done.get_future().wait();
    return Ok();
  }

  Result<size_t> Read(char*, size_t) override { return Fail("read: use ReadMessage"); }

  // The next whole message.
  Result<std::string> ReadMessage() {
    std::promise<std::pair<beast::error_code, std::string>> got;
    // The handlers refer to locals of this frame, which is sound because the caller blocks below
    // until `got` is set. Only one read may be under way, as buffer_ is shared between calls.
    asio::post(*io_, [&] {
      ws_->async_read(buffer_, [&](beast::error_code ec, size_t) {
        std::string text = beast::buffers_to_string(buffer_.data());
        // Emptied on success and on error alike, so the next message starts in an empty buffer.
        buffer_.consume(buffer_.size());
        got.set_value({ec, std::move(text)});
      });
    });
    auto [ec, text] = got.get_future().get();
    // A close frame from the peer and a plain end of the TCP stream both count as the normal end
    // of the stream, not as a failure.
    if (ec == websocket::error::closed || ec == asio::error::eof) return Fail(ErrEndOfStream());
    if (ec == websocket::error::message_too_big) return Fail("websocket: read limit exceeded");
    if (ec) return Failf("websocket: read: {}", ec.message());
    return text;
  }

  Status SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    // A plain field that Write reads on its caller's thread, so setting it and writing must stay
    // with one writer at a time.
    deadline_ = deadline;
    return Ok();
  }

  // Sends `data` as one text message within the write deadline; a write that
  // passes it closes the connection.
  Status Write(std::string_view data) override {
    std::promise<beast::error_code> sent;
    auto future = sent.get_future();
    asio::post(*io_, [&] {
      ws_->text(true);
      ws_->async_write(asio::buffer(data.data(), data.size()),
                       [&](beast::error_code ec, size_t) { sent.set_value(ec); });
    });
    if (future.wait_until(deadline_) == std::future_status::timeout) {
      (void)Close();
      // The pending handler still refers to `sent` and `data`. Close makes the write end with an
      // error, and this wait keeps the frame alive until that has happened.
      future.wait();
      return Fail(ErrIOTimeout());
    }
    if (auto ec = future.get()) return Failf("websocket: write: {}", ec.message());
    return Ok();
  }

 private:
  // Declared before ws_ so that it is destroyed after it: the stream needs its io context to the
  // end.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<Stream> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  beast::flat_buffer buffer_;  // used on the io thread only
  // The largest time point means no limit until SetWriteDeadline is called.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

template <typename Stream>
std::shared_ptr<ServerCodec> NewWebsocketCodec(std::shared_ptr<wsConn<Stream>> conn) {
  // Both functions hold this raw pointer while the shared pointer goes to the codec, so they rely
  // on the codec keeping the connection alive.
  auto* raw = conn.get();
  EncodeFunc encode = LineEncoder(raw);  // one text message per value
  DecodeFunc decode = [raw]() -> Result<std::string> {
    auto text = raw->ReadMessage();
    if (!text) return Fail(text.error());
    auto span = FirstValue(*text);
    if (!span) return Fail(span.error());
    // Hands on the first JSON value of the message and drops the text around it: a span from 1 to
    // 8 takes 7 bytes from index 1.
    return text->substr(span->begin, span->end - span->begin);
  };
  return NewFuncCodec(std::move(conn), std::move(encode), std::move(decode));
}

std::string StatusText(const websocket::response_type& res) {
  if (res.result_int() == 0) return "";
  std::string reason(res.reason());
  // A server may leave the reason phrase out; the standard one for the code is used then, so 403
  // still reads "403 Forbidden".
  if (reason.empty()) reason = std::string(beast::http::obsolete_reason(res.result()));
  return fmt::format("{} {}", res.result_int(), reason);
}

// The status stays empty for failures before any HTTP exchange, which are the lookup, the TCP
// connect and the TLS setup.
Error HandshakeError(Error err, std::string status = "") {
  return Error(std::make_shared<WsHandshakeErrorNode>(std::move(err), std::move(status)));
}

// Connects, (for "wss") sets up TLS with the certificate and host-name checks,
// and performs the websocket handshake, all within `deadline`.
// `io` and `ws` stay with the caller (which drops the stream before its io
// context) unless the connection takes them.
template <typename Stream>
Result<std::shared_ptr<ServerCodec>> Handshake(std::unique_ptr<asio::io_context>& io,
                                               std::unique_ptr<Stream>& ws, const Url& u,
                                               const WsTarget& target,
                                               const WebsocketDialer& dialer,
                                               std::chrono::steady_clock::time_point deadline) {
  // Known at compile time from the stream type, so the plain stream's version has no TLS step to
  // compile.
  constexpr bool kTls = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;
  std::string host = u.host;
  // The resolver and the certificate check want the bare address: "[::1]" has 5 characters, and
  // the 3 from index 1 give "::1".
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  std::string port = u.port.empty() ? (kTls ? "443" : "80") : u.port;
  std::string where =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto& lowest = beast::get_lowest_layer(*ws);
  // One absolute time on the lowest layer bounds the connect, the TLS handshake and the upgrade
  // together, instead of starting afresh for each.
  lowest.expires_at(deadline);

  tcp::resolver resolver(*io);
  beast::error_code ec;
  bool done = false;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(host, port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  RunUntil(*io, done);
  if (ec) return Fail(HandshakeError(Error::Newf("dial tcp: lookup {}: {}", host, ec.message())));
  // Must be cleared before every step; otherwise RunUntil returns at once and `ec` still holds the
  // result of the step before.
  done = false;
  lowest.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  RunUntil(*io, done);
  if (ec) return Fail(HandshakeError(Error::Newf("dial tcp {}: {}", where, ec.message())));

  if constexpr (kTls) {
    auto& tls = ws->next_layer();
    // The server name travels in the first TLS message, so it has to be set before the handshake
    // starts.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
      return Fail(HandshakeError(Error::New("tls: cannot set the server name")));
    }
    // Verifying the peer alone checks the certificate chain; this also ties the certificate to the
    // dialled host.
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    done = false;
    tls.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    RunUntil(*io, done);
    if (ec) return Fail(HandshakeError(Error::Newf("tls: {}", ec.message())));
  }

  ws->set_option(websocket::stream_base::decorator([&target](websocket::request_type& req) {
    // set replaces a field of the same name, so of two equal names in the headers the later one is
    // sent.
    for (const auto& [name, value] : target.headers) req.set(name, value);
  }));
  ws->read_message_max(kWsMessageSizeLimit);
  // Beast refuses a write buffer under 8 bytes, so a smaller setting, 0 included, is raised to 8.
  ws->write_buffer_bytes(std::max<size_t>(dialer.write_buffer_size, 8));
  websocket::response_type res;
  std::string path = u.rest.substr(0, u.rest.find('#'));
  // A fragment is not sent to a server, and the request path must start with a slash: "?q=1#top"
  // becomes "/?q=1", and an empty rest becomes "/".
  if (path.empty() || path.front() == '?') path = "/" + path;
  done = false;
  ws->async_handshake(res, HostPort(u), path, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  RunUntil(*io, done);
  if (ec) {
    // Declined means that the server answered without switching protocols. The error then reads,
    // for example, "websocket: bad handshake (HTTP status 403 Forbidden)".
    std::string text = ec == websocket::error::upgrade_declined ? "websocket: bad handshake"
                                                                : "websocket: " + ec.message();
    return Fail(HandshakeError(Error::New(text), StatusText(res)));
  }
  // From here the codec's write deadline bounds writes; reads wait for the peer.
  lowest.expires_never();
  // The handshake's decorator refers to this frame; the connection needs none.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  // The connection's thread starts running the io context here, so nothing in this frame may drive
  // it afterwards.
  auto conn = std::make_shared<wsConn<Stream>>(std::move(io), std::move(ws));
  return NewWebsocketCodec(std::move(conn));
}

Result<std::shared_ptr<ServerCodec>> DialWs(const Context& ctx, const Url& u,
                                            const WsTarget& target, const WebsocketDialer& dialer,
                                            const std::shared_ptr<asio::ssl::context>& tls) {
  // A deadline of the context wins even when it is later than the default limit.
  auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kHandshakeTimeout);
  auto io = std::make_unique<asio::io_context>();
  if (u.scheme == "wss") {
    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
    auto ws = std::make_unique<Stream>(*io, *tls);
    return Handshake(io, ws, u, target, dialer, deadline);
  }
  using Stream = websocket::stream<beast::tcp_stream>;
  auto ws = std::make_unique<Stream>(*io);
  return Handshake(io, ws, u, target, dialer, deadline);
}

}  // namespace

std::string WsHandshakeErrorNode::Text() const {
  if (status_.empty()) return err_.Text();
  return fmt::format("{} (HTTP status {})", err_.Text(), status_);
}

Result<WsTarget> WsClientHeaders(std::string_view address, std::string_view origin) {
  auto u = ParseUrl(address);
  if (!u) return Fail(u.error());
  WsTarget out;
  if (!origin.empty()) out.headers.emplace_back("Origin", std::string(origin));
  if (u->user) {
    // The header carries the escaped form: "p%40w" was decoded to "p@w" and becomes "p%40w" again
    // before Base64. A ':' in the user name is escaped too, so the first ':' still ends the name.
    std::string info = EscapeUserInfo(*u->user);
    // "bob:" keeps its colon and "bob" gets none, as the address wrote it.
    if (u->password) info += ":" + EscapeUserInfo(*u->password);
    out.headers.emplace_back("Authorization", "Basic " + strings::Base64Encode(info));
  }
  out.address = u->scheme + "://" + HostPort(*u) + u->rest;
  return out;
}

Result<ClientPtr> DialWebsocketWithDialer(const Context& ctx, std::string_view address,
                                          std::string_view origin, WebsocketDialer dialer,
                                          std::shared_ptr<const JsonRpcLogger> log) {
  auto target = WsClientHeaders(address, origin);
  if (!target) return Fail(target.error());
  // This address has lost its user information, so the captured Url holds no password; the
  // credentials travel in the target's headers.
  auto u = ParseUrl(target->address);
  if (!u) return Fail(u.error());
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_verify_mode(asio::ssl::verify_peer);
  beast::error_code ec;
  if (dialer.ca_file.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->load_verify_file(dialer.ca_file, ec);
  }
  // An unreadable CA file is reported here, before any connection is tried.
  if (ec) return Failf("tls: trusted certificates: {}", ec.message());
  // The function owns copies of its settings and a share of the TLS context, so it does not depend
  // on this frame and can be called more than once.
  DialFunc dial = [u = *u, target = std::move(*target), dialer = std::move(dialer),
                   tls](const Context& c) { return DialWs(c, u, target, dialer, tls); };
  return NewClient(ctx, std::move(dial), std::move(log));
}

Result<ClientPtr> DialWebsocket(const Context& ctx, std::string_view address,
                                std::string_view origin, std::shared_ptr<const JsonRpcLogger> log) {
  return DialWebsocketWithDialer(ctx, address, origin, WebsocketDialer{}, std::move(log));
}

}  // namespace tavix::jsonrpc
