// Persistent local settings: small values the running system writes, each kept
// in the key-value store under "config-local-" and its key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "data/db/orm_db.h"
#include "frame/cfgs/config_keys.h"
#include "frame/props/app_props.h"
#include "frame/vault/vault_service.h"
#include "lib/errors/error.h"
#include "lib/ldb/level_db.h"
#include "lib/log/logger.h"

namespace tavix::cfgs {

inline constexpr std::string_view kConfigKeyPrefix = "config-local-";
std::string configKey(std::string_view key);

// Reads answer nothing for an absent setting and the store's error when the
// read itself fails (never "absent" for a failure); writes answer the
// store's error.
class LocalConfigs {
 public:
  virtual ~LocalConfigs() = default;

  virtual Status DeleteConfig(std::string_view key) = 0;
  // Every present setting: stored key, line feed, value, line feed.
  virtual Status DumpTo(std::ostream& w) = 0;
  virtual bool Exits(std::string_view key) = 0;
  // The stored text; empty when absent or when the read fails (logged).
  virtual std::string Get(std::string_view key) = 0;
  // Present: the value, false for a text that is not a boolean.
  virtual Result<std::optional<bool>> GetBool(BoolConfigKey key) = 0;
  virtual Result<bool> GetDefBool(BoolConfigKey key, bool def) = 0;
  virtual Result<int> GetDefInt(IntConfigKey key, int def) = 0;
  virtual Result<int64_t> GetDefInt64(Int64ConfigKey key, int64_t def) = 0;
  virtual Result<std::string> GetDefString(StringConfigKey key, std::string def) = 0;
  // Present: the value, 0 for a text that is not a decimal integer.
  virtual Result<std::optional<int>> GetInt(IntConfigKey key) = 0;
  virtual Result<std::optional<int64_t>> GetInt64(Int64ConfigKey key) = 0;
  // The stored JSON text (see local_configs_json.h for typed records).
  virtual Result<std::optional<std::string>> GetJsonText(JsonConfigKey key) = 0;
  virtual Result<std::optional<std::string>> GetString(StringConfigKey key) = 0;
  virtual Status Set(std::string_view key, std::string_view text) = 0;
  virtual Status SetBool(BoolConfigKey key, bool value) = 0;
  virtual Status SetInt(IntConfigKey key, int value) = 0;
  virtual Status SetInt64(Int64ConfigKey key, int64_t value) = 0;
  // No value deletes the setting.
  virtual Status SetJsonText(JsonConfigKey key, std::optional<std::string_view> json) = 0;
  virtual Status SetString(StringConfigKey key, std::string_view value) = 0;

  template <typename Tag>
  bool Exits(ConfigKey<Tag> key) {
    return Exits(key.Text());
  }
};

// Builds the settings over the key-value store of `db`; with "db.encrypted"
// on, values are encrypted with the vault's "ldb" key and IV.
Result<std::shared_ptr<LocalConfigs>> ProvideLocalConfigs(log::LoggerPtr logger,
                                                          std::shared_ptr<db::OrmDB> db,
                                                          const props::AppProps& props,
                                                          vault::VaultService& vault);

// The settings over a given store (tests and tools).
std::shared_ptr<LocalConfigs> NewLocalConfigs(log::LoggerPtr logger,
                                              std::shared_ptr<ldb::LevelDB> store);

}  // namespace tavix::cfgs
