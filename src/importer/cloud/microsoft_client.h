// The Microsoft Graph user client: the users of the organisation that
// granted access, and the granting administrator, read from Graph v1.0 with
// the grant's access token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "importer/cloud/cloud_options.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"

namespace tavix::importer::cloud {

// A Graph user, as far as imports read it.
struct GraphUser {
  std::string ID;
  std::string DisplayName;
  std::string GivenName;
  std::string Surname;
  std::string Mail;
  std::string UserPrincipalName;
};

struct GraphUserPage {
  // The page's users that have a mail address, a given name and a surname.
  std::vector<GraphUser> users;
  std::string next_link;  // "@odata.nextLink"; empty on the last page
};

// Safe for concurrent use; holds nothing that changes after construction.
class MicrosoftClients {
 public:
  virtual ~MicrosoftClients() = default;
  // The signed-in user's "companyName".
  virtual Result<std::string> GetCompany(const Context& ctx) = 0;
  // The signed-in user's "mail".
  virtual Result<std::string> GetMeEmail(const Context& ctx) = 0;
  // The users an import keeps, counted in pages of 500.
  virtual Result<int64_t> UserCount(const Context& ctx) = 0;
  // One page: the first ("$top" = page size) when `next_link` is empty, else
  // exactly the page that link names. A link that is not https on the
  // configured Graph origin fails unsent, so the token goes nowhere else.
  virtual Result<GraphUserPage> UserPage(const Context& ctx, const std::string& next_link,
                                         int64_t page_size) = 0;
};

// A client on the access token. Fails, making no request, when the Graph
// address is not https.
Result<std::shared_ptr<MicrosoftClients>> NewMicrosoftClient(const std::string& access_token,
                                                             const CloudClientOptions& options);

// The check of a Graph answer: 200 and 204 pass; any other status fails with
// "Microsoft API Error: " and the first text that is not blank of
// "error_description", "error.message" and the whole body, trimmed.
Status CheckRspCode(int status, std::string_view body);

}  // namespace tavix::importer::cloud
