#include "gateway/rest/network_api.h"

#include "gateway/rest/rest_common.h"

namespace tavix::rest {

namespace {

class networkAPI final : public NetworkAPI {
 public:
  networkAPI(log::LoggerPtr logger, std::string base_url, http::ClientPtr client)
      : l_(std::move(logger)), base_url_(std::move(base_url)), client_(std::move(client)) {
    l_->Debugf("zorvo api created, host-url: {}", base_url_);
  }

  Status EnableDirectConnect() override {
    return Post("EnableDirectConnect", "/v2/api/site/default/settings/mgmt/direct_connect/enable");
  }
  Status DisableDirectConnect() override {
    return Post("DisableDirectConnect",
                "/v2/api/site/default/settings/mgmt/direct_connect/disable");
  }

 private:
  Status Post(std::string_view op, std::string_view path) {
    auto res = client_->Do({"POST", base_url_ + std::string(path)});
    if (!res) return Fail(res.error());
    if (res->status != 200) {
      l_->Warnf("[{}] {}", op, LoggableBody(res->body));
      return Fail(WrongStatusCode(res->status));
    }
    return Ok();
  }

  log::LoggerPtr l_;
  const std::string base_url_;
  http::ClientPtr client_;
};

}  // namespace

std::unique_ptr<NetworkAPI> NewNetworkAPI() { return NewNetworkAPIGeneric(NewConsoleHttpClient()); }

std::unique_ptr<NetworkAPI> NewNetworkAPIGeneric(http::ClientPtr client, std::string base_url,
                                                 log::LoggerPtr logger) {
  if (!logger) logger = log::CreateDebugLogger("ZorvoService");
  return std::make_unique<networkAPI>(std::move(logger), std::move(base_url), std::move(client));
}

}  // namespace tavix::rest
