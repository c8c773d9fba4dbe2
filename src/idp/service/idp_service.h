// The identity-provider service: the console's single SAML identity-provider
// configuration and what hangs off it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/apitypes/idp.h"
#include "data/dao/idp_dao.h"
#include "directory/directory_service.h"
#include "frame/cfgs/local_configs.h"
#include "frame/env/env_manager.h"
#include "frame/props/app_props.h"
#include "gateway/rest/zorvo_api.h"
#include "gateway/strategy/strategy_manager.h"
#include "lib/clock/clock.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::idp {

class IdpService {
 public:
  virtual ~IdpService() = default;

  // Deletes the SCIM user row of a user-platform user, when there is one.
  virtual Status DeleteDirectoryUser(const Context& ctx, std::string_view user_id) = 0;
  virtual Result<models::GetIDPsResp> GetIdpAndOrgInfo(const Context& ctx) = 0;
  // Nothing when no identity provider is configured.
  virtual Result<std::optional<models::IdpDetail>> GetIdpDetail(const Context& ctx) = 0;
  virtual Result<models::IdpInitData> GetIdpInit(const Context& ctx) = 0;
  // Always exactly one entry: the SAML identity provider, or delegated log-in.
  virtual Result<std::vector<models::IDPConfig>> GetIdps(const Context& ctx) = 0;
  // The organisation proxy domain and whether its host answered the ping.
  virtual Result<std::pair<std::string, bool>> GetOrgProxyDomainAndPingStatus(
      const Context& ctx) = 0;
};

struct IdpServiceDeps {
  std::shared_ptr<cfgs::LocalConfigs> cfg;
  std::shared_ptr<props::AppProps> props;
  log::LoggerPtr logger;
  std::shared_ptr<dao::IdpDao> idp_dao;
  std::shared_ptr<dao::ScimGroupDao> scim_group_dao;
  std::shared_ptr<dao::ScimUserDao> scim_user_dao;
  std::shared_ptr<dao::ScimGroupMemberDao> scim_group_member_dao;
  std::shared_ptr<dao::ImportSettingsDao> import_settings_dao;
  std::shared_ptr<gateway::ServiceStrategyManager> strategy_manager;
  std::shared_ptr<env::EnvManager> env_manager;
  std::shared_ptr<directory::DirectoryService> directory_service;
  std::shared_ptr<rest::ZorvoAPI> zorvo;
  clock::ClockPtr clock;  // the system clock when null
};

// Builds the service and starts its refresh loop, which tells the cloud-side
// user service 10 s after start and then every 600 s (while that environment
// is on) that the identity-provider settings may have changed. Destroying the
// service stops the loop and waits for it.
std::unique_ptr<IdpService> NewIdpService(IdpServiceDeps deps);

}  // namespace tavix::idp
