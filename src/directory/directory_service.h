// The directory service: owner of the one configured directory's settings and
// state in the local settings, and the gate of every directory operation.
#pragma once

#include <memory>
#include <string>

#include "data/directory/deploy.h"
#include "data/directory/settings.h"
#include "directory/ldap/ldap_conn.h"
#include "frame/cfgs/local_configs.h"
#include "frame/props/app_props.h"
#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::directory {

struct DirectoryServiceOptions {
  std::string static_path;  // "path.static": the attribute-schema files live under it
};
DirectoryServiceOptions DirectoryServiceOptionsFromProps(const props::AppProps& props);

class DirectoryService {
 public:
  virtual ~DirectoryService() = default;

  // The connection settings with LastImportedAt and Status filled.
  // "CODE_DIRECTORY_NOT_REGISTERED" when none are stored, "CODE_DIRECTORY_DB"
  // when the local settings cannot be read.
  virtual Result<model::LdapBaseConfig> GetLdapBaseConfig(const Context& ctx) = 0;
  // The attribute mapping in use; `base` only serves to build the defaults.
  // The first read after a start stores the defaults when nothing is stored
  // and completes a stored mapping with them. A failed read of the local
  // settings is returned; nothing is then stored or cached.
  virtual Result<model::LdapIntegrationConfig> GetAttrMappingConfig(
      const model::LdapBaseConfig& base) = 0;
  virtual Result<model::LdapIntegrationConfig> GetLdapIntegrationConfig(const Context& ctx) = 0;
  // The search and import parameters derived from both records.
  virtual Result<model::LdapDeployConfig> GetDeployConfig(const Context& ctx) = 0;

  // The state flags, false when absent; "CODE_DIRECTORY_DB" when unreadable.
  virtual Result<bool> IsRegistered() = 0;
  virtual Result<bool> IsActivated() = 0;
  virtual Result<bool> IsConfigured() = 0;
  // Nothing when activated; "CODE_DIRECTORY_U_LDAP_DEACTIVATED" "directory
  // not activated" when not; "CODE_DIRECTORY_DB" when the flag is unreadable.
  virtual Status CheckActivated() = 0;
  virtual bool IsInstalled() = 0;

  // The in-memory records, for the operations that write the settings.
  virtual void SetCachedConfigBase(model::LdapBaseConfig base) = 0;
  virtual void ClearCachedConfigBase() = 0;
  virtual void SetCachedAttrMapping(model::LdapIntegrationConfig mapping) = 0;
  virtual void ClearCachedAttrMapping() = 0;

  // The cached bound connection, on which every search runs: reused while it
  // answers its ping, else dialled and bound with the stored settings (and,
  // with SSL, the stored client certificate when the dialer has none). Dials
  // run outside the cache lock; a caller that finds the slot filled by
  // another meanwhile closes its own connection and uses the stored one.
  virtual Result<BindLDAPConnPtr> GetOrCreateAuthConn(const Context& ctx) = 0;
  // The cached unbound connection, on which passwords are checked.
  virtual Result<LDAPConnPtr> getOrCreateUnAuthConn(const Context& ctx) = 0;
  // Closes and empties both slots.
  virtual void closeConns() = 0;
};

std::unique_ptr<DirectoryService> NewDirectoryService(std::shared_ptr<cfgs::LocalConfigs> configs,
                                                      log::LoggerPtr logger,
                                                      std::shared_ptr<Dialer> ldap_dialer,
                                                      DirectoryServiceOptions options);

}  // namespace tavix::directory
