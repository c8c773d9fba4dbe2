// The REST client of the cloud identity API, through which an administrator
// grants OAuth access to a cloud directory for imports.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "data/apitypes/schema.h"
#include "frame/props/app_props.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::rest {

// The property holding the API's base address (an https address).
inline constexpr std::string_view kCloudIdentityApiKey = "cloud_identity.api";

struct DirectoryOauthFetchRespToken {
  std::string access_token;
  int64_t expires_in = 0;
  std::string refresh_token;
  std::string scope;
  TAVIX_API_RECORD(DirectoryOauthFetchRespToken, TAVIX_FIELD(access_token, "access_token"),
                   TAVIX_FIELD(expires_in, "expires_in"),
                   TAVIX_FIELD(refresh_token, "refresh_token"), TAVIX_FIELD(scope, "scope"));
};

struct DirectoryOauthFetchResp {
  std::string msg;
  std::string source;
  std::string state;
  int64_t status = 0;  // 2: granted
  std::optional<DirectoryOauthFetchRespToken> token;
  TAVIX_API_RECORD(DirectoryOauthFetchResp, TAVIX_FIELD(msg, "msg"), TAVIX_FIELD(source, "source"),
                   TAVIX_FIELD(state, "state"), TAVIX_FIELD(status, "status"),
                   TAVIX_FIELD(token, "token"));
};

class StandardCloudAPI {
 public:
  virtual ~StandardCloudAPI() = default;
  virtual Result<DirectoryOauthFetchResp> FetchImportAuthorize(const std::string& state) = 0;
  // The address at which the administrator authorises the grant.
  virtual Result<std::string> GetImportAuthorize(const std::string& source,
                                                 const std::string& state) = 0;
  virtual Result<DirectoryOauthFetchResp> RefreshImportAuthorize(
      const std::string& source, const std::string& refresh_token) = 0;
};

struct CloudApiOptions {
  // The API's https address; trailing "/" are dropped. Empty or not https:
  // every call fails at once.
  std::string base_url;
  // Trusted CAs in place of the system's store (tests).
  std::string ca_file;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// The base address from "cloud_identity.api".
CloudApiOptions CloudApiOptionsFromProps(const props::AppProps& props);

// A client whose every request carries `access_token` as its bearer token
// (none when empty).
std::unique_ptr<StandardCloudAPI> NewStandardCloudAPI(std::string access_token,
                                                      log::LoggerPtr logger,
                                                      CloudApiOptions options);

}  // namespace tavix::rest
