// A small Microsoft Graph v1.0 client: a client-secret credential of a tenant
// (tokens from the identity platform's token endpoint, kept until shortly
// before they expire), GET requests with OData options, collection pages and
// their next-page links and counts, and error answers that carry the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/client.h"

namespace tavix::graph {

inline constexpr std::string_view kPublicLoginBase = "https://login.microsoftonline.com";
inline constexpr std::string_view kPublicGraphBase = "https://graph.microsoft.com";

struct Endpoints {
  // The identity platform: tokens come from "<login>/<tenant>/oauth2/v2.0/token".
  std::string login_base = std::string(kPublicLoginBase);
  // Graph's origin (scheme, host, port); requests go to "<graph>/v1.0/...".
  std::string graph_base = std::string(kPublicGraphBase);
  // Trusted CAs in place of the system's store (tests).
  std::string ca_file;
  // The limit of each exchange, token requests included.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// The identity platform refused to issue a token. The text holds its JSON
// error answer (with the key "error").
class AuthenticationFailedNode : public ErrorNode {
 public:
  explicit AuthenticationFailedNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Graph answered with an error status.
class ResponseErrorNode : public ErrorNode {
 public:
  ResponseErrorNode(int status, std::string code, std::string text)
      : status_(status), code_(std::move(code)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int status() const { return status_; }
  // Graph's own error code ("Request_BadRequest"), empty when the body had none.
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
  std::string text_;
};

// A client-secret credential; safe for concurrent use.
class Credential {
 public:
  virtual ~Credential() = default;
  // A valid access token for Graph; concurrent callers share one request.
  virtual Result<std::string> Token() = 0;
};

// Fails at once for a tenant that is not a tenant id or domain name, or an
// empty client id or secret; makes no request.
Result<std::shared_ptr<Credential>> NewClientSecretCredential(
    const std::string& tenant, const std::string& client_id, const std::string& client_secret,
    const Endpoints& endpoints, http::ClientPtr http, clock::ClockPtr clock);

// OData options and extra headers of one GET.
struct Query {
  std::vector<std::string> select;
  std::string filter;
  std::string search;
  std::vector<std::string> orderby;
  std::optional<int> top;
  std::optional<bool> count;
  http::Headers headers;
};

// One answer of a collection.
struct Page {
  std::shared_ptr<const nlohmann::json> items;  // the "value" array
  std::optional<std::string> next_link;         // "@odata.nextLink"
  std::optional<int64_t> count;                 // "@odata.count"
  size_t size() const;
};

using ItemFunc = std::function<Status(const nlohmann::json& item)>;

class Client {
 public:
  virtual ~Client() = default;
  // GET "<graph>/v1.0<path>" with the options.
  virtual Result<Page> Get(const Context& ctx, const std::string& path, const Query& query) = 0;
  // GET a next-page link (with the headers of `query`). A link whose scheme,
  // host or port differ from Graph's is refused without a request.
  virtual Result<Page> GetNext(const Context& ctx, const std::string& link, const Query& query) = 0;
  // Hands every item of `first` and of every page after it to `fn`.
  virtual Status ForEach(const Context& ctx, const Page& first, const Query& query,
                         const ItemFunc& fn) = 0;
};

// Fails when Graph's base address is not an http or https address.
Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<Credential> credential,
                                          const Endpoints& endpoints, http::ClientPtr http);

// The HTTP client both use: the exchange limit, CA file and no default headers.
http::ClientPtr NewHttpClient(const Endpoints& endpoints);

}  // namespace tavix::graph
