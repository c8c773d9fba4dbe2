/*
 * Plays a token endpoint and a small directory of users, groups and members that the test fills
 * in. `Handle` receives each request from the server: it gives out planned failures, sends token
 * requests to `Token`, checks the bearer token, then copies the wanted collection and lets `List`
 * apply the query options and cut the page. Tokens that `Token` issues are the ones `Handle`
 * accepts later, beside those the test added. State is guarded by `mu_`, which is not recursive,
 * so `Handle` releases it before it calls `Token` or `List`, as both lock it themselves.
 */
#include "support/fake_graph.h"

#include <algorithm>

#include "lib/http/client.h"
#include "support/test_ca.h"

namespace tavix::testing {

namespace {

using nlohmann::json;

// Undoes percent-encoding in one pass: "a%2Bb" becomes "a+b", and that plus is not looked at
// again, so it never turns into a blank. A raw '+' becomes a blank only with `plus_is_blank`, the
// rule for form bodies but not for paths. A '%' with fewer than two characters after it is copied
// unchanged.
std::string Decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at '&' and '=' before decoding, so an encoded "%26" or "%3D" inside a value does not
// split it. A name without '=' gets an empty value, empty pairs are skipped, and the last of
// repeated names wins.
std::map<std::string, std::string> ParseForm(std::string_view text, bool plus_is_blank) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // `pos` may equal the size after a trailing '&': "a=1&" gives a last, empty pair at 4, which is
  // skipped before the loop ends.
  while (pos <= text.size() && !text.empty()) {
    size_t amp = text.find('&', pos);
    std::string_view pair =
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = pair.find('=');
    if (!pair.empty()) {
      out[Decode(pair.substr(0, eq), plus_is_blank)] =
          eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), plus_is_blank);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The clauses of a $search value: "field:text" items in double quotes with
// backslash escapes, joined by " OR ". Nothing when the value is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> SearchClauses(
    const std::string& s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::string clause;
    // A backslash makes the next character plain text, so an escaped quote does not end the
    // clause.
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      clause += s[i];
    }
    // The text ran out before the closing quote.
    if (i >= s.size()) return std::nullopt;
    ++i;
    auto colon = clause.find(':');
    if (colon == std::string::npos) return std::nullopt;
    out.emplace_back(clause.substr(0, colon), clause.substr(colon + 1));
    // The only successful end is right after a closing quote. A trailing " OR " goes round again,
    // finds no opening quote and counts as malformed.
    if (i == s.size()) return out;
    if (s.compare(i, 4, " OR ") != 0) return std::nullopt;
    i += 4;
  }
}

std::vector<std::string> FilterIds(const std::string& filter) {
  // id in ('a','b''c')
  std::vector<std::string> ids;
  size_t i = filter.find('(');
  // Any other form of filter gives no ids, and `List` then answers with an empty page, not an
  // error.
  if (!filter.starts_with("id in (") || i == std::string::npos) return ids;
  for (++i; i < filter.size() && filter[i] == '\'';) {
    std::string id;
    for (++i; i < filter.size(); ++i) {
      if (filter[i] == '\'') {
        // A doubled quote stands for one quote inside the id, so 'b''c' reads as b'c; a single one
        // ends the id.
        if (i + 1 < filter.size() && filter[i + 1] == '\'') {
          id += '\'';
          ++i;
          continue;
        }
        break;
      }
      id += filter[i];
    }
    ids.push_back(id);
    ++i;  // past the closing quote
    if (i < filter.size() && filter[i] == ',') ++i;
  }
  return ids;
}

ScriptedResponse JsonAnswer(int status, const json& body) {
  return ScriptedResponse::Json(status, body.dump());
}

ScriptedResponse GraphError(int status, const std::string& code, const std::string& message) {
  return JsonAnswer(status, {{"error", {{"code", code}, {"message", message}}}});
}

// A missing, null or non-string value reads as empty text, so such items sort first and match only
// a search for empty text.
std::string Field(const json& item, const std::string& key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

FakeGraph::FakeGraph()
    : server_({SharedTestPki().localhost.cert_file.string(),
               SharedTestPki().localhost.key_file.string()}) {
  server_.SetHandler([this](const RecordedRequest& req) { return Handle(req); });
}

std::string FakeGraph::CaFile() const { return SharedTestPki().ca.ca_file().string(); }

void FakeGraph::AddUser(json user) {
  std::lock_guard l(mu_);
  user["@odata.type"] = "#microsoft.graph.user";
  users_.push_back(std::move(user));
}

void FakeGraph::AcceptToken(const std::string& token) {
  std::lock_guard l(mu_);
  accepted_.push_back(token);
}

void FakeGraph::SetMe(json me) {
  std::lock_guard l(mu_);
  me_ = std::move(me);
}

void FakeGraph::AddGroup(const std::string& id, const std::string& name,
                         const std::string& expiration) {
  std::lock_guard l(mu_);
  json g = {{"@odata.type", "#microsoft.graph.group"}, {"id", id}, {"displayName", name}};
  // Without an expiration the key is still there, as null, so $select returns it as null instead
  // of leaving it out.
  g["expirationDateTime"] = expiration.empty() ? json(nullptr) : json(expiration);
  groups_.push_back(std::move(g));
}

void FakeGraph::AddUserMember(const std::string& group_id, const std::string& user_id) {
  std::lock_guard l(mu_);
  // Copies the user as it is now, so `AddUser` must come first; an id that matches no user adds
  // nothing.
  for (const auto& u : users_) {
    if (Field(u, "id") == user_id) members_[group_id].push_back(u);
  }
}

void FakeGraph::AddOtherMember(const std::string& group_id, const std::string& type,
                               const std::string& id) {
  std::lock_guard l(mu_);
  members_[group_id].push_back({{"@odata.type", type}, {"id", id}, {"displayName", id}});
}

void FakeGraph::FailNext(const std::string& path_prefix, ScriptedResponse answer) {
  std::lock_guard l(mu_);
  failures_.emplace_back(path_prefix, std::move(answer));
}

void FakeGraph::SetNextLinkBase(std::string base) {
  std::lock_guard l(mu_);
  next_base_ = std::move(base);
}

void FakeGraph::SetDefaultPageSize(int size) {
  std::lock_guard l(mu_);
  default_page_ = size;
}

// Counts the tokens issued, so refused token requests and those answered by `FailNext` are not in
// it.
int FakeGraph::TokenRequests() const {
  std::lock_guard l(mu_);
  return static_cast<int>(tokens_.size());
}

std::vector<RecordedRequest> FakeGraph::GraphRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.Requests()) {
    if (r.Path().starts_with("/v1.0/")) out.push_back(std::move(r));
  }
  return out;
}

std::map<std::string, std::string> FakeGraph::QueryOf(const std::string& target) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  // A '+' stays a plus here, so the blanks around OR in a $search must arrive as "%20".
  return ParseForm(std::string_view(target).substr(q + 1), false);
}

ScriptedResponse FakeGraph::Handle(const RecordedRequest& req) {
  std::string path = Decode(req.Path(), false);
  {
    std::lock_guard l(mu_);
    // Planned failures are matched against the decoded path, before routing and the token check,
    // so they can hit the token endpoint too. Each one is used once, in the order added.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (path.starts_with(it->first)) {
        auto answer = std::move(it->second);
        failures_.erase(it);
        return answer;
      }
    }
  }
  // Must stay ahead of the bearer check, as a client asking for its first token has none to show.
  if (req.method == "POST" && path.ends_with("/oauth2/v2.0/token")) return Token(req);
  if (req.method != "GET" || !path.starts_with("/v1.0/"))
    return GraphError(404, "NotFound", "no such path");
  {
    std::lock_guard l(mu_);
    auto auth = req.Header("Authorization").value_or("");
    auto listed = [&](const std::vector<std::string>& tokens) {
      return std::find(tokens.begin(), tokens.end(), auth.substr(7)) != tokens.end();
    };
    // The prefix test has to come first, because `listed` cuts off seven characters and would
    // throw on a shorter header. Issued tokens stay valid for the life of the object: `expires_in`
    // is only reported to the client.
    bool known = auth.starts_with("Bearer ") && (listed(tokens_) || listed(accepted_));
    if (!known) return GraphError(401, "InvalidAuthenticationToken", "Access token is empty.");
  }
  std::vector<json> items;
  {
    std::lock_guard l(mu_);
    if (path == "/v1.0/me") return JsonAnswer(200, me_);
    if (path == "/v1.0/users") {
      items = users_;
    } else if (path == "/v1.0/groups") {
      items = groups_;
    } else if (path.starts_with("/v1.0/groups/") && path.ends_with("/members")) {
      // 13 is the length of "/v1.0/groups/" and 8 that of "/members": "/v1.0/groups/g1/members"
      // has 23 characters, which leaves 2 for "g1".
      std::string id = path.substr(13, path.size() - 13 - 8);
      bool exists = std::any_of(groups_.begin(), groups_.end(),
                                [&](const json& g) { return Field(g, "id") == id; });
      if (!exists)
        return GraphError(404, "Request_ResourceNotFound", "Resource '" + id + "' does not exist.");
      // A group that exists but has no members gets an empty list here, and so an empty page.
      items = members_[id];
    } else {
      return GraphError(400, "BadRequest", "Resource not found for the segment.");
    }
  }
  return List(req, path, std::move(items));
}

ScriptedResponse FakeGraph::Token(const RecordedRequest& req) {
  auto form = ParseForm(req.body, true);
  std::string path = Decode(req.Path(), false);
  std::string want_tenant = "/" + tenant + "/oauth2/v2.0/token";
  std::lock_guard l(mu_);
  // The checks run from tenant to grant and scope to credentials, so a request wrong in several
  // ways gets the error of the first.
  if (path != want_tenant) {
    return JsonAnswer(400, {{"error", "invalid_tenant"},
                            {"error_description", "AADSTS90002: Tenant not found."}});
  }
  if (form["grant_type"] != "client_credentials" ||
      form["scope"] != server_.BaseUrl() + "/.default") {
    return JsonAnswer(
        400, {{"error", "invalid_request"}, {"error_description", "AADSTS900144: bad request"}});
  }
  if (form["client_id"] != client_id || form["client_secret"] != client_secret) {
    return JsonAnswer(401, {{"error", "invalid_client"},
                            {"error_description", "AADSTS7000215: Invalid client secret."}});
  }
  // Numbered from the count so far: "tok-1", then "tok-2". Tests can rely on these names.
  tokens_.push_back("tok-" + std::to_string(tokens_.size() + 1));
  return JsonAnswer(
      200,
      {{"token_type", "Bearer"}, {"expires_in", expires_in}, {"access_token", tokens_.back()}});
}

ScriptedResponse FakeGraph::List(const RecordedRequest& req, const std::string& path,
                                 std::vector<json> items) {
  // `items` is this call's own copy, so filtering, sorting and moving out of it need no lock and
  // leave the stored data unchanged.
  auto q = QueryOf(req.target);
  bool eventual = req.Header("ConsistencyLevel") == "eventual";
  if ((q.contains("$search") || q.contains("$count")) && !eventual) {
    return GraphError(400, "Request_BadRequest", "ConsistencyLevel header required");
  }
  if (auto f = q.find("$filter"); f != q.end()) {
    auto ids = FilterIds(f->second);
    std::erase_if(items, [&](const json& it) {
      return std::find(ids.begin(), ids.end(), Field(it, "id")) == ids.end();
    });
  }
  if (auto s = q.find("$search"); s != q.end()) {
    auto clauses = SearchClauses(s->second);
    if (!clauses) return GraphError(400, "Request_BadRequest", "Syntax error in $search");
    std::erase_if(items, [&](const json& it) {
      // An item stays if at least one clause matches; the text may stand anywhere in the field,
      // and case counts.
      return std::none_of(clauses->begin(), clauses->end(), [&](const auto& c) {
        return Field(it, c.first).find(c.second) != std::string::npos;
      });
    });
  }
  if (auto o = q.find("$orderby"); o != q.end()) {
    // The whole value is taken as one field name, in ascending order. Sorting comes before
    // $select, so the field need not be among those returned.
    std::stable_sort(items.begin(), items.end(), [&](const json& a, const json& b) {
      return Field(a, o->second) < Field(b, o->second);
    });
  }
  if (auto sel = q.find("$select"); sel != q.end()) {
    // The type is kept even when not asked for, so a client can still tell users from other
    // members.
    std::vector<std::string> keep = {"@odata.type"};
    for (size_t p = 0; p <= sel->second.size();) {
      size_t c = sel->second.find(',', p);
      keep.push_back(sel->second.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
    for (auto& it : items) {
      json projected = json::object();
      for (const auto& k : keep) {
        if (it.contains(k)) projected[k] = it[k];
      }
      it = std::move(projected);
    }
  }
  // Taken after filtering and before paging, so "@odata.count" is the number of matches on all
  // pages together.
  size_t total = items.size();
  size_t skip = 0;
  if (auto s = q.find("$skiptoken"); s != q.end()) skip = std::stoul(s->second);
  size_t top;
  std::string next_base;
  {
    std::lock_guard l(mu_);
    top = q.contains("$top") ? std::stoul(q["$top"]) : static_cast<size_t>(default_page_);
    next_base = next_base_.empty() ? server_.BaseUrl() : next_base_;
  }
  json body = json::object();
  json value = json::array();
  for (size_t i = skip; i < items.size() && i < skip + top; ++i)
    value.push_back(std::move(items[i]));
  body["value"] = std::move(value);
  if (q.contains("$count")) body["@odata.count"] = total;
  // With 250 matches and a page size of 100, the links carry $skiptoken 100 and then 200; the
  // third page has none, as 200 + 100 is not below 250.
  if (skip + top < total) {
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& [k, v] : q) {
      // Both are left out here and added below with new values, while the other options carry over
      // so that the next page filters and sorts alike.
      if (k != "$skiptoken" && k != "$top") params.emplace_back(k, v);
    }
    // Writing the size into the link keeps later pages the same length even if
    // `SetDefaultPageSize` is called in between.
    params.emplace_back("$top", std::to_string(top));
    params.emplace_back("$skiptoken", std::to_string(skip + top));
    std::string link = next_base + path + "?" + http::EncodeQuery(params);
    body["@odata.nextLink"] = link;
  }
  return JsonAnswer(200, body);
}

}  // namespace tavix::testing
