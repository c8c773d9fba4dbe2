// A substitute Google Workspace directory API and People API over TLS (the
// shared test CA), on the scriptable HTTP server.
//
// GET "/admin/directory/v1/users" with "customer" "my_customer" (any other
// gets 400), "pageToken" (the offset the previous page gave, empty for the
// first page), "maxResults" (100 when absent) and "fields" (the users are
// cut to the keys named in its "users(...)" items); GET
// "/admin/directory/v1/customers/<id>"; GET "/v1/people/me". A request
// without an accepted bearer token gets 401 with a Google error body.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace tavix::testing {

class FakeGoogle {
 public:
  FakeGoogle();

  // The origin of both APIs.
  std::string BaseUrl() const { return server_.BaseUrl(); }
  std::string CaFile() const;
  HttpTestServer& server() { return server_; }

  void AcceptToken(const std::string& token);
  // A directory user: "id", "primaryEmail", "name" {"givenName",
  // "familyName"}, "archived", "suspended", "customerId".
  void AddUser(nlohmann::json user);
  void AddCustomer(const std::string& id, const std::string& domain);
  // The signed-in person ("emailAddresses": [{"value": ...}], ...).
  void SetMe(nlohmann::json person);
  // The next request whose path starts with `path_prefix` gets this answer.
  void FailNext(const std::string& path_prefix, ScriptedResponse answer);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  ScriptedResponse Handle(const RecordedRequest& req);
  ScriptedResponse Users(const RecordedRequest& req);

  HttpTestServer server_;
  mutable std::mutex mu_;  // guards everything below
  std::set<std::string> tokens_;
  std::vector<nlohmann::json> users_;
  std::map<std::string, std::string> customers_;
  nlohmann::json me_ = nlohmann::json::object();
  std::vector<std::pair<std::string, ScriptedResponse>> failures_;
};

}  // namespace tavix::testing
