// A scriptable HTTP server on 127.0.0.1 (port 0) for tests of HTTP clients.
//
// Every request is recorded. Each answer comes from, in this order: the queue
// of scripted answers (Enqueue), the handler (SetHandler), or the default
// answer (200, empty body). An answer marked `stall` is never sent: the
// connection is held open until Release() or the server stops, so clients
// meet their time-outs. With TLS options the server speaks HTTPS.
//
// With a websocket handler set, an upgrade request is recorded and accepted
// (unless a scripted answer other than 101 refuses it); each text message on
// the upgraded connection is then answered with what the handler returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;  // "GET"
  std::string target;  // the request target as sent: path and query
  HeaderList headers;
  std::string body;

  // The first header of that name (any case), or nothing.
  std::optional<std::string> Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return Header(name).has_value(); }
  // The target before "?".
  std::string Path() const;
};

struct ScriptedResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Hold the connection without answering.
  bool stall = false;

  static ScriptedResponse Json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  static ScriptedResponse Text(int status, std::string body) {
    return {status, {{"Content-Type", "text/plain"}}, std::move(body)};
  }
  static ScriptedResponse Stall() { return {0, {}, {}, true}; }
};

struct HttpTestServerOptions {
  // PEM files of the server's certificate chain and key; both empty: plain HTTP.
  std::string cert_file;
  std::string key_file;
  // The port to listen on; 0 picks a free one (what tests use).
  uint16_t port = 0;
};

class HttpTestServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;
  // One websocket message in, the messages to send back (in order).
  using WebsocketHandler = std::function<std::vector<std::string>(const std::string& message)>;

  // Listens on 127.0.0.1 at a free port; aborts the test on failure.
  explicit HttpTestServer(HttpTestServerOptions options = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https).
  std::string BaseUrl() const;
  // The base address with "localhost" in place of the address (for TLS
  // certificates made for that name).
  std::string LocalhostUrl() const;

  void Enqueue(ScriptedResponse response);
  void SetHandler(Handler handler);
  void SetWebsocketHandler(WebsocketHandler handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // How many connections were accepted so far.
  size_t ConnectionsAccepted() const;
  // Waits until at least `n` requests were recorded; false at the time-out.
  bool WaitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Ends every stall: stalled connections are closed without an answer.
  void Release();
  // Stops listening and closes every connection; the destructor calls it.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::testing
