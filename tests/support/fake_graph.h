// A substitute Microsoft Graph and identity-platform token endpoint over
// TLS (the shared test CA), on the scriptable HTTP server.
//
// Tokens: POST "/<tenant>/oauth2/v2.0/token" with the client-credential form;
// the configured client id and secret get "tok-<n>". Graph: GET
// "/v1.0/users", "/v1.0/groups" and "/v1.0/groups/<id>/members" with
// $select, $filter "id in (...)", $search clauses joined by " OR ", $orderby,
// $top, $count; pages linked by "@odata.nextLink"; "/v1.0/me" answers the
// signed-in user that the test set. A request without a valid bearer token
// (issued, or accepted by the test) gets 401; $search or $count without
// "ConsistencyLevel: eventual" gets 400.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace tavix::testing {

class FakeGraph {
 public:
  FakeGraph();

  // The server's address: the login and the Graph base at once.
  std::string BaseUrl() const { return server_.BaseUrl(); }
  std::string CaFile() const;
  HttpTestServer& server() { return server_; }

  // Sign-in settings the token endpoint accepts.
  std::string tenant = "contoso.example";
  std::string client_id = "client-1";
  std::string client_secret = "SECRET-VALUE-9";
  int64_t expires_in = 3600;

  void AddUser(nlohmann::json user);  // a Graph user object ("id" at least)
  // A bearer token accepted beside the issued ones (a delegated grant's).
  void AcceptToken(const std::string& token);
  // The answer of "/v1.0/me" ("id", "mail", "companyName", ...).
  void SetMe(nlohmann::json me);
  // A group; `expiration` is RFC 3339 text or empty.
  void AddGroup(const std::string& id, const std::string& name, const std::string& expiration = "");
  // A member of a group: a user (by id, from the users) or any other object.
  void AddUserMember(const std::string& group_id, const std::string& user_id);
  void AddOtherMember(const std::string& group_id, const std::string& type, const std::string& id);

  // The next request whose path starts with `path_prefix` gets this answer.
  void FailNext(const std::string& path_prefix, ScriptedResponse answer);
  // Next-page links lead here instead of to the server itself.
  void SetNextLinkBase(std::string base);
  // The page size when a request has no $top.
  void SetDefaultPageSize(int size);

  int TokenRequests() const;
  // The Graph requests (token requests left out).
  std::vector<RecordedRequest> GraphRequests() const;

  // Decodes a percent-encoded query into its values by name.
  static std::map<std::string, std::string> QueryOf(const std::string& target);

 private:
  ScriptedResponse Handle(const RecordedRequest& req);
  ScriptedResponse Token(const RecordedRequest& req);
  ScriptedResponse List(const RecordedRequest& req, const std::string& path,
                        std::vector<nlohmann::json> items);

  HttpTestServer server_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<nlohmann::json> users_;
  std::vector<nlohmann::json> groups_;
  std::map<std::string, std::vector<nlohmann::json>> members_;
  std::vector<std::pair<std::string, ScriptedResponse>> failures_;
  std::vector<std::string> tokens_;    // issued by the token endpoint
  std::vector<std::string> accepted_;  // set by the test
  nlohmann::json me_ = nlohmann::json::object();
  std::string next_base_;
  int default_page_ = 100;
};

}  // namespace tavix::testing
