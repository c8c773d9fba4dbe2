// Stores a local setting the way the service does (through its vault, into
// its encrypted store) in the database a properties file names, before the
// service binary starts on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/local_configs_provider.h"
#include "data/db/database_service.h"
#include "frame/build/version.h"
#include "frame/props/app_props.h"
#include "frame/vault/vault_service.h"
#include "lib/log/logger.h"

namespace tavix::testing {

inline void SeedLocalSetting(const std::filesystem::path& props_file, std::string_view key,
                             std::string_view value) {
  auto props = props::InitAppPropsFromFile(props_file.string());
  ASSERT_TRUE(props) << props.error().Text();
  auto l = log::CreateDebugLogger("seed");
  auto vault = vault::NewVaultService(l, *props, std::string(build::VersionName()));
  ASSERT_TRUE(vault) << vault.error().Text();
  std::shared_ptr<vault::VaultService> shared_vault = std::move(*vault);
  auto database = db::NewDatabaseService(l, *props, shared_vault);
  ASSERT_TRUE(database) << database.error().Text();
  auto cfg = app::ProvideLocalConfigs(l, db::ProvideOrmDB(**database), **props, *shared_vault);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE((*cfg)->Set(key, value));
}

}  // namespace tavix::testing
