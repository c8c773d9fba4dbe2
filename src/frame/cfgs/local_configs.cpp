#include "frame/cfgs/local_configs.h"

#include "data/leveldb/postgres_level_db.h"
#include "lib/ciphers/aes_cbc_block.h"

namespace tavix::cfgs {
namespace {

class LocalConfigsImpl : public LocalConfigs {
 public:
  LocalConfigsImpl(log::LoggerPtr l, std::shared_ptr<ldb::LevelDB> db)
      : l_(std::move(l)), db_(std::move(db)) {}

  Status DeleteConfig(std::string_view key) override { return db_->Delete(configKey(key)); }

  Status DumpTo(std::ostream& w) override {
    auto all = db_->GetPrefix(kConfigKeyPrefix);
    if (!all) {
      l_->Warnf("DumpTo: read all failed {}", all.error());
      return Fail(all.error());
    }
    for (const auto& d : *all) {
      w << d.Key() << "\n";
      if (!d.Err()) w << d.Value();
      w << "\n";
    }
    return Ok();
  }

  bool Exits(std::string_view key) override { return db_->Exit(configKey(key)); }

  std::string Get(std::string_view key) override {
    auto v = Read(key);
    if (!v) {
      l_->Warnf("Get {} failed {}", key, v.error());
      return "";
    }
    return v->value_or("");
  }

  Result<std::optional<bool>> GetBool(BoolConfigKey key) override {
    return ReadAs<bool>(key.Text(),
                        [](const std::string& t) { return ldb::ParseBoolText(t).value_or(false); });
  }
  Result<bool> GetDefBool(BoolConfigKey key, bool def) override {
    return OrDefault(GetBool(key), def);
  }

  Result<std::optional<int>> GetInt(IntConfigKey key) override {
    return ReadAs<int>(key.Text(), [](const std::string& t) {
      auto n = ldb::ParseIntText(t).value_or(0);
      return (n < INT32_MIN || n > INT32_MAX) ? 0 : static_cast<int>(n);
    });
  }
  Result<int> GetDefInt(IntConfigKey key, int def) override { return OrDefault(GetInt(key), def); }

  Result<std::optional<int64_t>> GetInt64(Int64ConfigKey key) override {
    return ReadAs<int64_t>(key.Text(),
                           [](const std::string& t) { return ldb::ParseIntText(t).value_or(0); });
  }
  Result<int64_t> GetDefInt64(Int64ConfigKey key, int64_t def) override {
    return OrDefault(GetInt64(key), def);
  }

  Result<std::optional<std::string>> GetString(StringConfigKey key) override {
    return Read(key.Text());
  }

  Result<std::string> GetDefString(StringConfigKey key, std::string def) override {
    return OrDefault(Read(key.Text()), std::move(def));
  }

  Result<std::optional<std::string>> GetJsonText(JsonConfigKey key) override {
    return Read(key.Text());
  }

  Status Set(std::string_view key, std::string_view text) override {
    return db_->Set(configKey(key), text);
  }
  Status SetBool(BoolConfigKey key, bool value) override {
    return Set(key.Text(), value ? "true" : "false");
  }
  Status SetInt(IntConfigKey key, int value) override {
    return Set(key.Text(), std::to_string(value));
  }
  Status SetInt64(Int64ConfigKey key, int64_t value) override {
    return Set(key.Text(), std::to_string(value));
  }
  Status SetString(StringConfigKey key, std::string_view value) override {
    return Set(key.Text(), value);
  }
  Status SetJsonText(JsonConfigKey key, std::optional<std::string_view> json) override {
    if (!json) return DeleteConfig(key.Text());
    return db_->SetJson(configKey(key.Text()), *json);
  }

 private:
  // The stored text converted; nothing when absent; the error when the read fails.
  template <typename T, typename Convert>
  Result<std::optional<T>> ReadAs(std::string_view key, Convert convert) {
    auto v = Read(key);
    if (!v) return Fail(v.error());
    if (!*v) return std::optional<T>();
    return std::optional<T>(convert(**v));
  }
  template <typename T>
  static Result<T> OrDefault(Result<std::optional<T>> v, T def) {
    if (!v) return Fail(v.error());
    return v->value_or(std::move(def));
  }

  // The stored text; nothing when absent; the error when the read fails.
  Result<std::optional<std::string>> Read(std::string_view key) {
    auto v = db_->Get(configKey(key));
    if (v) return std::optional<std::string>(std::move(*v));
    if (ldb::IsNotFound(v.error())) return std::optional<std::string>();
    return Fail(v.error());
  }

  log::LoggerPtr l_;
  std::shared_ptr<ldb::LevelDB> db_;
};

}  // namespace

std::string configKey(std::string_view key) {
  return std::string(kConfigKeyPrefix) + std::string(key);
}

std::shared_ptr<LocalConfigs> NewLocalConfigs(log::LoggerPtr logger,
                                              std::shared_ptr<ldb::LevelDB> store) {
  return std::make_shared<LocalConfigsImpl>(std::move(logger), std::move(store));
}

Result<std::shared_ptr<LocalConfigs>> ProvideLocalConfigs(log::LoggerPtr logger,
                                                          std::shared_ptr<db::OrmDB> db,
                                                          const props::AppProps& props,
                                                          vault::VaultService& vault) {
  std::shared_ptr<const ldb::Hook> hook;
  if (props.GetBool("db.encrypted")) {
    auto key = vault.GetLDBKey();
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
  return NewLocalConfigs(logger->CreateChildLogger("LocalConfigs"), std::move(store));
}

}  // namespace tavix::cfgs
