// The REST client of the console core service: device information, user
// certificates and the console's console-group record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/props/app_props.h"
#include "gateway/rest/zorvo_types.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/log/logger.h"

namespace tavix::rest {

// The console core's address when "zorvo.api" is empty.
inline constexpr std::string_view kDefaultZorvoUrl = "http://127.0.0.1:11081";
// The property listing the model codes of the storage consoles (comma-separated).
inline constexpr std::string_view kStrovanModelsKey = "zorvo.strovan_models";

class ZorvoAPI {
 public:
  virtual ~ZorvoAPI() = default;
  virtual Result<UserCertificate> CreateUserCertificate(
      const UserCertificateCreateParams& params) = 0;
  virtual Status DeleteUserCertificates(const std::string& id) = 0;
  virtual Result<ZorvoInfo> GetInfo() = 0;
  // Nothing (and no error) when the console core answers a status outside
  // 200 to 299.
  virtual Result<std::optional<ConsoleGroupInfo>> GetSelfConsoleGroupInfo(const Context& ctx) = 0;
  virtual Result<UserCertificate> GetUserCertificate(const std::string& id) = 0;
  virtual Result<std::vector<UserCertificate>> GetUserCertificates() = 0;
  virtual Result<UserCertificate> UpdateUserCertificateStatus(const std::string& id,
                                                              bool active) = 0;
};

// The client over NewConsoleHttpClient().
std::unique_ptr<ZorvoAPI> NewZorvoAPI(const props::AppProps& props);

// The client over the given HTTP client; the address is "zorvo.api" (read
// once, here). `logger` defaults to the debug logger "ZorvoService".
std::unique_ptr<ZorvoAPI> NewZorvoAPIGeneric(http::ClientPtr client, const props::AppProps& props,
                                             log::LoggerPtr logger = nullptr);

}  // namespace tavix::rest
