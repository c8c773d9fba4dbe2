/*
 * Builds the local settings on a Postgres-backed key-value store and, when "db.encrypted" is on,
 * first turns the vault's key and IV into an AES-CBC hook that the store is given, so the settings
 * layer itself knows nothing of the encryption.
 */
#include "app/local_configs_provider.h"

#include "data/leveldb/postgres_level_db.h"
#include "lib/ciphers/aes_cbc_block.h"

namespace tavix::app {

Result<std::shared_ptr<cfgs::LocalConfigs>> ProvideLocalConfigs(log::LoggerPtr logger,
                                                                std::shared_ptr<db::OrmDB> db,
                                                                const props::AppProps& props,
                                                                vault::VaultService& vault) {
  // Stays null when "db.encrypted" is off; the store is then built with a null hook.
  std::shared_ptr<const ldb::Hook> hook;
  if (props.GetBool("db.encrypted")) {
    auto key = vault.GetLDBKey();
    // A failed key, IV or cipher step ends the build: going on would hand the store a null hook
    // although encryption was asked for.
    if (!key) {
      logger->Warnf("GetLDBKey failed {}", key.error());
      return Fail(key.error());
    }
    auto iv = vault.GetLDBIV();
    if (!iv) {
      logger->Warnf("GetLDBIV failed {}", iv.error());
      return Fail(iv.error());
    }
    auto block = ciphers::NewAesCBCBlock(*key, *iv);
    if (!block) {
      logger->Warnf("PrepareLdbHook failed {}", block.error());
      return Fail(block.error());
    }
    hook = std::make_shared<ldb::AesHook>(std::shared_ptr<const ciphers::Block>(std::move(*block)));
  }
  std::shared_ptr<ldb::LevelDB> store = leveldb::NewPostgresLevelDB(
      logger->CreateChildLogger("PostgresLevelDB"), std::move(db), hook);
  return cfgs::NewLocalConfigs(logger->CreateChildLogger("LocalConfigs"), std::move(store));
}

}  // namespace tavix::app
