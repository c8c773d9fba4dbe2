// The REST client of the console's network application: its direct-connect
// management setting.
#pragma once

#include <memory>
#include <string>

#include "lib/errors/error.h"
#include "lib/http/client.h"
#include "lib/log/logger.h"

namespace tavix::rest {

inline constexpr std::string_view kNetworkApplicationUrl = "http://127.0.0.1:8081";

class NetworkAPI {
 public:
  virtual ~NetworkAPI() = default;
  virtual Status EnableDirectConnect() = 0;
  virtual Status DisableDirectConnect() = 0;
};

// The client over the console HTTP client at the network application's address.
std::unique_ptr<NetworkAPI> NewNetworkAPI();
// The client over `client` at `base_url` (tests point it elsewhere). `logger`
// defaults to the debug logger "ZorvoService".
std::unique_ptr<NetworkAPI> NewNetworkAPIGeneric(
    http::ClientPtr client, std::string base_url = std::string(kNetworkApplicationUrl),
    log::LoggerPtr logger = nullptr);

}  // namespace tavix::rest
