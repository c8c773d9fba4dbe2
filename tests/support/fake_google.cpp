/*
 * Answers user, customer and signed-in-person lookups over TLS from data the test puts in
 * beforehand. The setters fill the containers under `mu_`; the server's handler calls `Handle`,
 * which reads them under the same lock and passes user listings on to `Users`. A planned failure
 * comes first, then the token check, then the method and the path. Query decoding is borrowed from
 * `FakeGraph`.
 */
#include "support/fake_google.h"

#include "support/fake_graph.h"
#include "support/test_ca.h"

namespace tavix::testing {
namespace {

using nlohmann::json;

ScriptedResponse GoogleError(int status, const std::string& reason, const std::string& message) {
  json body = {{"error", {{"code", status}, {"message", message}, {"status", reason}}}};
  return ScriptedResponse::Json(status, body.dump());
}

// The keys named in the "users(...)" items of a "fields" value.
std::set<std::string> UserFields(const std::string& fields) {
  // The text between the parentheses becomes one key as it stands, so "users(id),users(name)"
  // gives {id, name}. An item without a closing parenthesis ends the scan.
  std::set<std::string> keys;
  for (size_t pos = fields.find("users("); pos != std::string::npos;
       pos = fields.find("users(", pos)) {
    pos += 6;
    size_t end = fields.find(')', pos);
    if (end == std::string::npos) break;
    keys.insert(fields.substr(pos, end - pos));
    pos = end;
  }
  return keys;
}

}  // namespace

FakeGoogle::FakeGoogle()
    : server_({SharedTestPki().localhost.cert_file.string(),
               SharedTestPki().localhost.key_file.string()}) {
  server_.SetHandler([this](const RecordedRequest& req) { return Handle(req); });
}

std::string FakeGoogle::CaFile() const { return SharedTestPki().ca.ca_file().string(); }

void FakeGoogle::AcceptToken(const std::string& token) {
  std::lock_guard l(mu_);
  tokens_.insert(token);
}

void FakeGoogle::AddUser(json user) {
  std::lock_guard l(mu_);
  users_.push_back(std::move(user));
}

void FakeGoogle::AddCustomer(const std::string& id, const std::string& domain) {
  std::lock_guard l(mu_);
  customers_[id] = domain;
}

void FakeGoogle::SetMe(json person) {
  std::lock_guard l(mu_);
  me_ = std::move(person);
}

void FakeGoogle::FailNext(const std::string& path_prefix, ScriptedResponse answer) {
  std::lock_guard l(mu_);
  failures_.emplace_back(path_prefix, std::move(answer));
}

ScriptedResponse FakeGoogle::Handle(const RecordedRequest& req) {
  const std::string path = req.Path();
  std::lock_guard l(mu_);
  // Planned answers go before the token check, so they need no valid token. Each is erased when
  // used; if several match, the one added first wins.
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (path.starts_with(it->first)) {
      auto answer = std::move(it->second);
      failures_.erase(it);
      return answer;
    }
  }
  auto auth = req.Header("Authorization").value_or("");
  // `substr(7)` drops "Bearer " and is reached only when that prefix is there, since it would
  // throw on a shorter header.
  if (!auth.starts_with("Bearer ") || !tokens_.contains(auth.substr(7))) {
    return GoogleError(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.");
  }
  if (req.method != "GET") return GoogleError(405, "METHOD_NOT_ALLOWED", "method not allowed");
  if (path == "/admin/directory/v1/users") return Users(req);
  if (path.starts_with("/admin/directory/v1/customers/")) {
    // 30 is the length of the prefix matched above, so the rest of the path is the id.
    auto it = customers_.find(path.substr(30));
    if (it == customers_.end()) return GoogleError(404, "NOT_FOUND", "Resource Not Found");
    json body = {
        {"kind", "admin#directory#customer"}, {"id", it->first}, {"customerDomain", it->second}};
    return ScriptedResponse::Json(200, body.dump());
  }
  if (path == "/v1/people/me") return ScriptedResponse::Json(200, me_.dump());
  return GoogleError(404, "NOT_FOUND", "no such path");
}

// Runs with `mu_` already held by `Handle`, so it must not lock it again.
ScriptedResponse FakeGoogle::Users(const RecordedRequest& req) {
  auto q = FakeGraph::QueryOf(req.target);
  if (q["customer"] != "my_customer") return GoogleError(400, "INVALID_ARGUMENT", "Bad Request");
  size_t skip = q["pageToken"].empty() ? 0 : std::stoul(q["pageToken"]);
  size_t size = q["maxResults"].empty() ? 100 : std::stoul(q["maxResults"]);
  std::set<std::string> keep;
  if (auto f = q.find("fields"); f != q.end()) keep = UserFields(f->second);
  json page = json::array();
  for (size_t i = skip; i < users_.size() && i < skip + size; ++i) {
    json user = users_[i];
    // An empty `keep` (no "fields", or none with a "users(...)" item) leaves users whole.
    if (!keep.empty()) {
      json cut = json::object();
      for (const auto& k : keep) {
        if (user.contains(k)) cut[k] = user[k];
      }
      user = std::move(cut);
    }
    page.push_back(std::move(user));
  }
  json body = {{"kind", "admin#directory#users"}};
  if (!page.empty()) body["users"] = std::move(page);
  // The token is the next offset: 250 users at size 100 give "100", then "200", then none because
  // 200 + 100 is past the end.
  if (skip + size < users_.size()) body["nextPageToken"] = std::to_string(skip + size);
  return ScriptedResponse::Json(200, body.dump());
}

}  // namespace tavix::testing
