// Builds the local settings over the database's key-value table.
#pragma once

#include <memory>

#include "data/db/orm_db.h"
#include "frame/cfgs/local_configs.h"
#include "frame/props/app_props.h"
#include "frame/vault/vault_service.h"
#include "lib/errors/error.h"
#include "lib/log/logger.h"

namespace tavix::app {

// The settings over the key-value store of `db`; with "db.encrypted" on,
// values are encrypted with the vault's "ldb" key and IV.
Result<std::shared_ptr<cfgs::LocalConfigs>> ProvideLocalConfigs(log::LoggerPtr logger,
                                                                std::shared_ptr<db::OrmDB> db,
                                                                const props::AppProps& props,
                                                                vault::VaultService& vault);

}  // namespace tavix::app
