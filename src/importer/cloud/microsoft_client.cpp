/*
 * Reads users and the signed-in person from Microsoft Graph. Requests go through Get, which checks
 * the status before it decodes the body. ReadPage serves both the count and the import, so they
 * keep users by the same test; it also checks each next-page link before following it. The link is
 * the only paging state, and it lives with the caller or in UserCount's loop, not in the object.
 */
#include "importer/cloud/microsoft_client.h"

#include <fmt/format.h>

#include "importer/cloud/bearer_rest.h"
#include "lib/utils/text.h"

namespace tavix::importer::cloud {
namespace {

using nlohmann::json;

constexpr int64_t kCountPageSize = 500;

// The text of a JSON value: a text as it is, anything else as JSON.
std::string ValueText(const json& v) {
  // Null gives an empty text, so CheckRspCode moves on to its next candidate instead of reporting
  // "null".
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // With the replace handler, invalid UTF-8 is substituted; the default handler would throw.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

class microsoftClient final : public MicrosoftClients {
 public:
  microsoftClient(http::ClientPtr http, std::string graph, std::string graph_origin)
      : http_(std::move(http)), graph_(std::move(graph)), origin_(std::move(graph_origin)) {}

  Result<std::string> GetCompany(const Context& ctx) override {
    auto me = GetMe(ctx);
    if (!me) return Fail(me.error());
    return TextField(*me, "companyName");
  }

  Result<std::string> GetMeEmail(const Context& ctx) override {
    auto me = GetMe(ctx);
    if (!me) return Fail(me.error());
    return TextField(*me, "mail");
  }

  Result<int64_t> UserCount(const Context& ctx) override {
    int64_t total = 0;
    std::string link;
    do {
      size_t listed = 0;
      auto page = ReadPage(ctx, link, kCountPageSize, listed);
      if (!page) return Fail(page.error());
      // Only kept users are added, while the loop's end depends on the listed ones: a page listing
      // 500 users that are all incomplete adds 0 and the count still goes on.
      total += static_cast<int64_t>(page->users.size());
      // A page that lists no users at all ends the count.
      link = listed == 0 ? std::string() : std::move(page->next_link);
    } while (!link.empty());
    return total;
  }

  Result<GraphUserPage> UserPage(const Context& ctx, const std::string& next_link,
                                 int64_t page_size) override {
    size_t listed = 0;
    return ReadPage(ctx, next_link, page_size, listed);
  }

 private:
  // One page; `listed` receives the number of users the page listed before
  // the incomplete ones were dropped.
  Result<GraphUserPage> ReadPage(const Context& ctx, const std::string& next_link,
                                 int64_t page_size, size_t& listed) {
    // The caller must set `listed` to 0 beforehand, because an answer whose "value" is missing or
    // null leaves it untouched.
    std::string url;
    if (next_link.empty()) {
      url = graph_ + "/v1.0/users?" + http::EncodeQuery({{"$top", std::to_string(page_size)}});
    } else {
      // Get sends the bearer token to whatever address it is handed, so the link has to be checked
      // before any request is made.
      auto origin = http::Origin(next_link);
      if (!next_link.starts_with("https://") || !origin || *origin != origin_) {
        return Fail(
            Error::Newf("Microsoft next page link is not on the Graph service {}", origin_));
      }
      // The link is used unchanged and page_size is ignored here; it shapes only the first
      // request.
      url = next_link;
    }
    auto body = Get(ctx, url, "user list");
    if (!body) return Fail(body.error());
    GraphUserPage page;
    if (auto value = body->find("value"); value != body->end() && !value->is_null()) {
      if (!value->is_array()) return Fail("decode user list: \"value\" is not a list");
      listed = value->size();
      for (const json& u : *value) {
        if (!u.is_object()) continue;
        GraphUser user{TextField(u, "id"),        TextField(u, "displayName"),
                       TextField(u, "givenName"), TextField(u, "surname"),
                       TextField(u, "mail"),      TextField(u, "userPrincipalName")};
        // Such a user is dropped without an error, so a page may come back shorter than the
        // answer's list, or empty with a next link.
        if (user.Mail.empty() || user.Surname.empty() || user.GivenName.empty()) continue;
        page.users.push_back(std::move(user));
      }
    }
    page.next_link = TextField(*body, "@odata.nextLink");
    return page;
  }

  // GetCompany and GetMeEmail each send this request anew; $select keeps the answer to the two
  // fields they read.
  Result<json> GetMe(const Context& ctx) {
    return Get(ctx, graph_ + "/v1.0/me?" + http::EncodeQuery({{"$select", "companyName,mail"}}),
               "signed-in user");
  }

  Result<json> Get(const Context& ctx, const std::string& url, std::string_view what) {
    auto res = http_->Do(ctx, {"GET", url, {{"Content-Type", "application/json"}}, {}});
    if (!res) return Fail(res.error());
    if (auto s = CheckRspCode(res->status, res->body); !s) return Fail(s.error());
    return DecodeObject(res->body, what);
  }

  http::ClientPtr http_;
  const std::string graph_;
  const std::string origin_;  // graph_ as "scheme://host:port"
};

}  // namespace

Status CheckRspCode(int status, std::string_view body) {
  if (status == 200 || status == 204) return Ok();
  std::string text;
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    if (auto d = parsed.find("error_description"); d != parsed.end()) {
      text = utils::TrimSpace(ValueText(*d));
    }
    // A blank description does not hide the message: {"error_description":"
    // ","error":{"message":"Denied"}} gives "Microsoft API Error: Denied". With {"error":"denied"}
    // neither field yields a text, and the whole body is shown.
    if (text.empty()) {
      if (auto e = parsed.find("error"); e != parsed.end() && e->is_object()) {
        if (auto m = e->find("message"); m != e->end()) text = utils::TrimSpace(ValueText(*m));
      }
    }
  }
  if (text.empty()) text = utils::TrimSpace(body);
  return Fail(Error::Newf("Microsoft API Error: {}", text));
}

Result<std::shared_ptr<MicrosoftClients>> NewMicrosoftClient(const std::string& access_token,
                                                             const CloudClientOptions& options) {
  auto graph = HttpsBase(options.graph_base, "Microsoft Graph");
  if (!graph) return Fail(graph.error());
  // The origin is taken from the configured base with the same function that ReadPage applies to
  // links, so the two compare in one form.
  auto origin = http::Origin(*graph);
  if (!origin) return Fail(origin.error());
  return std::shared_ptr<MicrosoftClients>(std::make_shared<microsoftClient>(
      NewBearerClient(access_token, options), std::move(*graph), std::move(*origin)));
}

}  // namespace tavix::importer::cloud
