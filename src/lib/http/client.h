// The one HTTP client of the service (libcurl underneath).
//
// A client holds its defaults (time-out, default headers, CA file) and makes
// any number of exchanges, in parallel from many threads. Each exchange ends
// at the whole-exchange time-out, at the caller's context deadline or when the
// caller's context is cancelled, whichever comes first. The server's
// certificate and host name are always checked; redirects are not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/strings/percent.h"

namespace tavix::http {

// Header lines in the order they were given or received; names compare
// without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any case), or nothing.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent when not empty, or always for POST, PUT and PATCH (as an empty body).
  std::string body;
};

struct Response {
  int status = 0;
  // The reason phrase of the status line ("Service Unavailable"); may be empty.
  std::string reason;
  Headers headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
  // "503 Service Unavailable": the code, a blank and the reason phrase.
  std::string StatusLine() const;
};

struct ClientOptions {
  // Bounds the whole exchange (connect, send, wait, read); zero means no
  // limit of the client's own (the caller's context still applies).
  std::chrono::milliseconds timeout{0};
  // Bounds the connection set-up alone; zero means only `timeout` applies.
  std::chrono::milliseconds connect_timeout{0};
  // Added to every request unless the request names the same header.
  Headers default_headers;
  // PEM bundle of trusted CAs instead of the system's trust store.
  std::string ca_file;
  // An answer body longer than this fails the exchange with an error whose
  // chain holds BodyTooLong().
  size_t max_body_bytes = 64 * 1024 * 1024;
  // Skips the checks of the server's certificate chain and host name. Only
  // for a peer whose answer proves nothing secret, such as the console
  // pinging itself through a domain before a certificate is bound to it.
  bool skip_tls_verify = false;
};

// What an exchange whose answer body exceeded the limit fails with.
const Error& BodyTooLong();

// A failed exchange that never produced a status: connect refused, name not
// resolved, TLS refused, time-out, cancelled. The error text starts with the
// method and the address ("Get \"http://...\": ...").
class Client {
 public:
  virtual ~Client() = default;
  // Performs one exchange. Any status is a result, not an error.
  virtual Result<Response> Do(const Context& ctx, const Request& request) = 0;
  Result<Response> Do(const Request& request) { return Do(Context::Background(), request); }
};

using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(ClientOptions options = {});

// Percent-encodes everything except the unreserved characters: for a query
// value or a single path segment.
using strings::PercentEncode;

// "scheme://host:port" of an absolute http or https address, lower-cased,
// with the scheme's default port filled in; an error for anything else.
Result<std::string> Origin(std::string_view url);

// A query text "k1=v1&k2=v2" with keys and values percent-encoded, in order.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace tavix::http
