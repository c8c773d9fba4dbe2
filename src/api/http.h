// The request and answer the API handlers work on, apart from the server that
// carries them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request_body.h"
#include "lib/context/context.h"
#include "lib/errors/panic_handler.h"

namespace tavix::api {

struct Header {
  std::string name;
  std::string value;
};

// Whether two field names are the same, without regard to case.
bool SameHeaderName(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of the name with one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first or the last value of the name, or null.
  const std::string* First(std::string_view name) const;
  const std::string* Last(std::string_view name) const;
  bool Has(std::string_view name) const { return Last(name) != nullptr; }
  const std::vector<Header>& items() const { return items_; }

 private:
  std::vector<Header> items_;
};

struct MatchedRoute;

struct Request {
  std::string method;  // as received
  std::string path;    // the cleaned path, still escaped; every decision uses it
  std::string query;   // the raw query string, without "?"
  Headers headers;
  RequestBody body;
  // The address of the connection's peer (no port); empty when unknown.
  std::string peer_address;
  Context ctx = Context::Background();
  // Set by the router for the rest of the request.
  std::shared_ptr<const MatchedRoute> route;
};

// An answer built in memory and sent when the handler returns.
class ResponseWriter : public errs::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void DelHeader(std::string_view name);
  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status) override;
  // Writes the status 200 first when none was written.
  void Write(std::string_view body) override;

  bool wrote_header() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
// Wraps a handler in more handling.
using HandlerBuilder = std::function<Handler(Handler)>;

// Whether the request has a body: a positive declared length, or (without
// "Content-Length") at least one byte.
bool HasBody(const Request& r);

// Path cleaning: one slash between segments, "." and ".." resolved, no
// trailing slash; the result always starts with "/".
std::string CleanPath(std::string_view path);

}  // namespace tavix::api
