// The Google Workspace client: the users of the organisation that granted
// access (directory API v1) and the granting administrator (People API v1),
// read with the grant's access token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "importer/cloud/cloud_options.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::importer::cloud {

struct GsuiteUserName {
  std::string GivenName;
  std::string FamilyName;
};

// A directory user as the client hands it on.
struct GsuiteUser {
  std::string ID;
  std::string PrimaryEmail;
  std::optional<GsuiteUserName> Name;  // unset when the answer has no name record
  bool Archived = false;
  bool Suspended = false;
  std::string CustomerID;
};

struct GsuiteUserPage {
  std::vector<GsuiteUser> users;  // the page's active users, in the answer's order
  std::string next_page_token;    // empty on the last page
};

// Safe for concurrent use; holds nothing that changes after construction.
class GsuiteClients {
 public:
  virtual ~GsuiteClients() = default;
  // The customer's primary domain; "no users" for an organisation without users.
  virtual Result<std::string> GetCompany(const Context& ctx) = 0;
  // The signed-in person's first e-mail address; "" when the person has none.
  virtual Result<std::string> GetMeEmail(const Context& ctx) = 0;
  // The active users (neither archived nor suspended), counted in pages of 500.
  virtual Result<int64_t> UserCount(const Context& ctx) = 0;
  // One page of the active users; an empty token asks for the first page. A
  // page whose users are all archived or suspended is empty and still gives
  // the next page's token.
  virtual Result<GsuiteUserPage> UserPage(const Context& ctx, const std::string& page_token,
                                          int64_t page_size) = 0;
};

// A client on the access token. Fails, making no request, when a configured
// address is not https.
Result<std::shared_ptr<GsuiteClients>> NewGsuiteClient(const std::string& access_token,
                                                       const CloudClientOptions& options);

}  // namespace tavix::importer::cloud
