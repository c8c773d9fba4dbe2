/*
 * Reads Microsoft Graph over HTTP with tokens obtained for a client secret. The credential posts
 * its prepared form, keeps the token it gets and hands out copies until the renewal time. The
 * client asks the credential anew before each request, so a long listing can pick up a renewed
 * token between pages. Get builds an address and GetNext checks one; both end in Send, which turns
 * the answer into a Page, and ForEach follows the links from page to page. The token and its
 * renewal time are the only members these classes change after construction.
 */
#include "lib/graph/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/strings/percent.h"

namespace tavix::graph {

namespace {

using nlohmann::json;

// A token is renewed this long before it expires (or at half its life when
// that is shorter).
constexpr std::chrono::seconds kRenewMargin{120};

// Lets callers append text that starts with a slash without doubling it. Every trailing slash
// goes, and a text of slashes alone becomes empty.
std::string TrimSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The tenant becomes one path segment of the token address, so characters such as "/", "?" and "%"
// have to be refused here.
bool ValidTenant(std::string_view tenant) {
  // all_of answers true for an empty range, so the empty tenant needs its own check.
  if (tenant.empty()) return false;
  return std::all_of(tenant.begin(), tenant.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

class clientSecretCredential final : public Credential {
 public:
  clientSecretCredential(std::string token_url, std::string form, http::ClientPtr http,
                         clock::ClockPtr clock)
      : token_url_(std::move(token_url)),
        form_(std::move(form)),
        http_(std::move(http)),
        clock_(std::move(clock)) {}

  // The first look takes only mu_, so callers with a current token do not wait behind a request in
  // flight. A failed request stores nothing: the next caller in line then makes its own attempt.
  Result<std::string> Token() override {
    if (auto t = Current()) return *t;
    // One request at a time: callers that waited find the new token.
    std::lock_guard fetch(fetch_mu_);
    if (auto t = Current()) return *t;
    // Taken before the request, so the time the exchange takes counts against the token's life and
    // the token is not kept too long.
    auto start = clock_->Steady();
    // The token serves every waiting caller, so no single caller's
    // cancellation ends the request; the exchange limit still applies.
    auto res = http_->Do(
        {"POST",
         token_url_,
         {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
         form_});
    if (!res) return Fail(res.error());
    // With exceptions off, malformed JSON gives a discarded value, for which is_object() is false.
    // The status is looked at first, so a refusal that is not JSON still reports its text.
    auto body = json::parse(res->body, nullptr, false);
    if (res->status != 200) {
      return Fail(Error(std::make_shared<AuthenticationFailedNode>(
          fmt::format("ClientSecretCredential authentication failed: POST {}: {}: {}", token_url_,
                      res->StatusLine(), res->body))));
    }
    if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string()) {
      return Failf("ClientSecretCredential: the token answer holds no access token ({})",
                   res->StatusLine());
    }
    // One hour stands in when the field is missing or has another type. A number written as a
    // string is accepted too; text without leading digits counts as 0.
    int64_t expires_in = 3600;
    if (auto it = body.find("expires_in"); it != body.end()) {
      if (it->is_number_integer()) {
        expires_in = it->get<int64_t>();
      } else if (it->is_string()) {
        expires_in = std::atoll(it->get<std::string>().c_str());
      }
    }
    // For 3600 seconds the margin is 120 and renewal falls 3480 seconds after the start; for 100
    // seconds the margin is 50 and renewal falls at 50. With zero or a negative life the renewal
    // time is the start itself, so this caller gets the token but the next call requests another.
    auto life = std::chrono::seconds(std::max<int64_t>(expires_in, 0));
    auto margin = std::min<std::chrono::seconds>(kRenewMargin, life / 2);
    std::string token = body["access_token"].get<std::string>();
    {
      // Both fields change under one lock, so Current() cannot pair a new token with an old
      // renewal time.
      std::lock_guard lock(mu_);
      token_ = token;
      renew_at_ = start + life - margin;
    }
    return token;
  }

 private:
  // Returns a copy, since another thread may replace token_ once the lock is released. A token
  // that has just reached renew_at_ already counts as stale.
  std::optional<std::string> Current() {
    std::lock_guard lock(mu_);
    if (token_.empty() || clock_->Steady() >= renew_at_) return std::nullopt;
    return token_;
  }

  const std::string token_url_;
  const std::string form_;  // holds the client secret: never logged
  http::ClientPtr http_;
  clock::ClockPtr clock_;
  // Taken before mu_, never while mu_ is held; keep that order to avoid a deadlock.
  std::mutex fetch_mu_;  // one token request at a time
  std::mutex mu_;        // guards token_ and renew_at_
  std::string token_;
  clock::SteadyTime renew_at_{};
};

// Builds text such as "GET <url>: 404 Not Found: <code>: <message>". A body that is not JSON or
// lacks a part just leaves that part out, and the status is kept in any case.
Error ResponseError(const std::string& method_url, const http::Response& res) {
  std::string code, message;
  auto body = json::parse(res.body, nullptr, false);
  if (body.is_object()) {
    if (auto e = body.find("error"); e != body.end() && e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_string()) code = c->get<std::string>();
      if (auto m = e->find("message"); m != e->end() && m->is_string())
        message = m->get<std::string>();
    }
  }
  std::string text = fmt::format("{}: {}", method_url, res.StatusLine());
  if (!code.empty()) text += ": " + code;
  if (!message.empty()) text += ": " + message;
  return Error(std::make_shared<ResponseErrorNode>(res.status, std::move(code), std::move(text)));
}

class graphClient final : public Client {
 public:
  graphClient(std::shared_ptr<Credential> credential, std::string graph_base, std::string origin,
              http::ClientPtr http)
      : credential_(std::move(credential)),
        base_(std::move(graph_base)),
        origin_(std::move(origin)),
        http_(std::move(http)) {}

  // The path is appended as it stands, so it must begin with "/" and already be encoded. Selecting
  // id and mail with top 5 gives "?%24select=id%2Cmail&%24top=5".
  Result<Page> Get(const Context& ctx, const std::string& path, const Query& query) override {
    std::vector<std::pair<std::string, std::string>> params;
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
      return out;
    };
    if (!query.select.empty()) params.emplace_back("$select", join(query.select));
    if (!query.filter.empty()) params.emplace_back("$filter", query.filter);
    if (!query.search.empty()) params.emplace_back("$search", query.search);
    if (!query.orderby.empty()) params.emplace_back("$orderby", join(query.orderby));
    // An unset option is left out, while an explicit 0 here or false below is sent.
    if (query.top) params.emplace_back("$top", std::to_string(*query.top));
    if (query.count) params.emplace_back("$count", *query.count ? "true" : "false");
    std::string url = base_ + "/v1.0" + path;
    if (!params.empty()) url += "?" + http::EncodeQuery(params);
    return Send(ctx, url, query);
  }

  // Send attaches the bearer token, so the origin is compared before anything goes out. Origin()
  // fills in default ports and lower-cases, so an https link naming port 443 matches a base
  // without a port. The link is used whole; only the headers of the query apply.
  Result<Page> GetNext(const Context& ctx, const std::string& link, const Query& query) override {
    auto origin = http::Origin(link);
    if (!origin || *origin != origin_) {
      return Fail("the next-page link does not lead to Graph; the listing ends here");
    }
    return Send(ctx, link, query);
  }

  // Stops at the first error from fn or from a page request; items handed over before that are not
  // taken back. The context is consulted only through the page requests, not between items.
  Status ForEach(const Context& ctx, const Page& first, const Query& query,
                 const ItemFunc& fn) override {
    // Copies the pointer to the items, not the array.
    Page page = first;
    for (;;) {
      if (page.items) {
        for (const auto& item : *page.items) {
          if (auto s = fn(item); !s) return s;
        }
      }
      // Only a missing link ends the listing; an empty page with a link is followed.
      if (!page.next_link) return Ok();
      auto next = GetNext(ctx, *page.next_link, query);
      if (!next) return Fail(next.error());
      page = std::move(*next);
    }
  }

 private:
  // Token() takes no context, so cancelling ctx does not cut short a token request made here.
  Result<Page> Send(const Context& ctx, const std::string& url, const Query& query) {
    auto token = credential_->Token();
    if (!token) return Fail(token.error());
    http::Request req{"GET", url, query.headers, {}};
    req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.headers.emplace_back("Accept", "application/json");
    auto res = http_->Do(ctx, req);
    if (!res) return Fail(res.error());
    // The HTTP client reports any status as a result and follows no redirects, so a 3xx answer
    // becomes an error here too.
    if (res->status < 200 || res->status > 299) return Fail(ResponseError("GET " + url, *res));
    auto body = json::parse(res->body, nullptr, false);
    if (!body.is_object()) return Failf("GET {}: the answer is not a JSON object", url);
    Page page;
    // An object without a "value" array gives an empty page rather than an error, so items is
    // never null in a page from here.
    auto items = std::make_shared<json>(json::array());
    if (auto v = body.find("value"); v != body.end() && v->is_array()) *items = std::move(*v);
    page.items = std::move(items);
    if (auto n = body.find("@odata.nextLink"); n != body.end() && n->is_string()) {
      page.next_link = n->get<std::string>();
    }
    // Stays unset unless the answer holds an integer, which keeps "not told" apart from a count of
    // 0.
    if (auto c = body.find("@odata.count"); c != body.end() && c->is_number_integer()) {
      page.count = c->get<int64_t>();
    }
    return page;
  }

  std::shared_ptr<Credential> credential_;
  const std::string base_;
  const std::string origin_;
  http::ClientPtr http_;
};

}  // namespace

// A default-made Page has no array and counts as empty.
size_t Page::size() const { return items ? items->size() : 0; }

http::ClientPtr NewHttpClient(const Endpoints& endpoints) {
  return http::NewClient({.timeout = endpoints.timeout, .ca_file = endpoints.ca_file});
}

Result<std::shared_ptr<Credential>> NewClientSecretCredential(
    const std::string& tenant, const std::string& client_id, const std::string& client_secret,
    const Endpoints& endpoints, http::ClientPtr http, clock::ClockPtr clock) {
  if (!ValidTenant(tenant)) {
    return Fail("invalid tenant ID: it may hold only letters, digits, \"-\" and \".\"");
  }
  if (client_id.empty()) return Fail("invalid client ID: empty");
  if (client_secret.empty()) return Fail("invalid client secret: empty");
  // Trimmed so that the scope below has a single slash before ".default".
  std::string graph = TrimSlashes(endpoints.graph_base);
  std::string url = TrimSlashes(endpoints.login_base) + "/" + strings::PercentEncode(tenant) +
                    "/oauth2/v2.0/token";
  // Built once and sent again unchanged at each renewal.
  std::string form = http::EncodeQuery({{"grant_type", "client_credentials"},
                                        {"client_id", client_id},
                                        {"client_secret", client_secret},
                                        {"scope", graph + "/.default"}});
  return std::shared_ptr<Credential>(std::make_shared<clientSecretCredential>(
      std::move(url), std::move(form), std::move(http), clock::OrSystem(std::move(clock))));
}

// A malformed base address fails here, before any request. The origin is derived from the same
// trimmed base that requests use, so GetNext compares links with the place Get talks to.
Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<Credential> credential,
                                          const Endpoints& endpoints, http::ClientPtr http) {
  std::string base = TrimSlashes(endpoints.graph_base);
  auto origin = http::Origin(base);
  if (!origin) return Fail(origin.error());
  if (!credential) return Fail("graph: no credential");
  return std::unique_ptr<Client>(
      std::make_unique<graphClient>(std::move(credential), base, *origin, std::move(http)));
}

}  // namespace tavix::graph
