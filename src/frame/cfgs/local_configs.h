// Persistent local settings: small values the running system writes, each kept
// in the key-value store under "config-local-" and its key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "frame/cfgs/config_keys.h"
#include "lib/errors/error.h"
#include "lib/ldb/level_db.h"
#include "lib/log/logger.h"

namespace tavix::cfgs {

inline constexpr std::string_view kConfigKeyPrefix = "config-local-";
std::string configKey(std::string_view key);

// Reads answer nothing for an absent setting and the store's error when the
// read itself fails (never "absent" for a failure); writes answer the
// store's error.
//
// An implementation provides the raw core (read, write, delete, presence and
// dump of stored texts); the typed reads and writes are built on it once.
class LocalConfigs {
 public:
  virtual ~LocalConfigs() = default;

  // The stored text; nothing when absent; the error when the read fails.
  virtual Result<std::optional<std::string>> Read(std::string_view key) = 0;
  virtual Status Set(std::string_view key, std::string_view text) = 0;
  virtual Status DeleteConfig(std::string_view key) = 0;
  virtual bool Exits(std::string_view key) = 0;
  // Every present setting: stored key, line feed, value, line feed.
  virtual Status DumpTo(std::ostream& w) = 0;

  // The stored text; empty when absent or when the read fails (logged).
  std::string Get(std::string_view key);
  // Present: the value, false for a text that is not a boolean.
  Result<std::optional<bool>> GetBool(BoolConfigKey key);
  Result<bool> GetDefBool(BoolConfigKey key, bool def);
  // Present: the value, 0 for a text that is not a decimal integer.
  Result<std::optional<int>> GetInt(IntConfigKey key);
  Result<int> GetDefInt(IntConfigKey key, int def);
  Result<std::optional<int64_t>> GetInt64(Int64ConfigKey key);
  Result<int64_t> GetDefInt64(Int64ConfigKey key, int64_t def);
  Result<std::optional<std::string>> GetString(StringConfigKey key);
  Result<std::string> GetDefString(StringConfigKey key, std::string def);
  // The stored JSON text (see local_configs_json.h for typed records).
  Result<std::optional<std::string>> GetJsonText(JsonConfigKey key);

  Status SetBool(BoolConfigKey key, bool value);
  Status SetInt(IntConfigKey key, int value);
  Status SetInt64(Int64ConfigKey key, int64_t value);
  Status SetString(StringConfigKey key, std::string_view value);
  // No value deletes the setting.
  Status SetJsonText(JsonConfigKey key, std::optional<std::string_view> json);

  template <typename Tag>
  bool Exits(ConfigKey<Tag> key) {
    return Exits(key.Text());
  }

 protected:
  // Where `Get` reports a failed read; nothing when unset.
  void SetReadFailureLogger(log::LoggerPtr logger) { read_failure_logger_ = std::move(logger); }

 private:
  log::LoggerPtr read_failure_logger_;
};

// The settings over a given store.
std::shared_ptr<LocalConfigs> NewLocalConfigs(log::LoggerPtr logger,
                                              std::shared_ptr<ldb::LevelDB> store);

}  // namespace tavix::cfgs
