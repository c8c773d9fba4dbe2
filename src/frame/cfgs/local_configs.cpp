/*
 * Keeps settings as text in a LevelDB store, with one shared prefix put before each key. The typed
 * calls sit on a small raw core: a typed read goes through Read, ReadAs converts the text, and
 * OrDefault fills in a missing value, while a typed write formats its value and hands it to Set.
 * Store failures travel up as errors, so a caller can tell a failed read from an absent setting.
 * Get is the exception: it logs the failure and answers empty text.
 */
#include "frame/cfgs/local_configs.h"

#include <climits>

namespace tavix::cfgs {
namespace {

// The stored text converted; nothing when absent; the error when the read fails.
template <typename T, typename Convert>
Result<std::optional<T>> ReadAs(Result<std::optional<std::string>> v, Convert convert) {
  if (!v) return Fail(v.error());
  // Two levels are tested in turn: `!v` means the read failed, `!*v` means it worked but found no
  // setting. Dereferencing `**v` is valid only after both.
  if (!*v) return std::optional<T>();
  return std::optional<T>(convert(**v));
}

// The default stands in only for an absent setting. A malformed text has already been converted by
// then, so with "abc" stored, GetDefInt(key, 5) gives 0, not 5.
template <typename T>
Result<T> OrDefault(Result<std::optional<T>> v, T def) {
  if (!v) return Fail(v.error());
  return v->value_or(std::move(def));
}

class LocalConfigsImpl : public LocalConfigs {
 public:
  LocalConfigsImpl(log::LoggerPtr l, std::shared_ptr<ldb::LevelDB> db)
      : l_(std::move(l)), db_(std::move(db)) {
    // The base class holds its own logger for Get. Without this call a failed read in Get would
    // give empty text with no trace in the log.
    SetReadFailureLogger(l_);
  }

  Result<std::optional<std::string>> Read(std::string_view key) override {
    auto v = db_->Get(configKey(key));
    if (v) return std::optional<std::string>(std::move(*v));
    // The store reports a missing key as an error. Only that error becomes an empty optional; the
    // others must stay failures, or callers would apply defaults over a broken store.
    if (ldb::IsNotFound(v.error())) return std::optional<std::string>();
    return Fail(v.error());
  }

  Status Set(std::string_view key, std::string_view text) override {
    return db_->Set(configKey(key), text);
  }

  Status DeleteConfig(std::string_view key) override { return db_->Delete(configKey(key)); }

  bool Exits(std::string_view key) override { return db_->Exit(configKey(key)); }

  Status DumpTo(std::ostream& w) override {
    auto all = db_->GetPrefix(kConfigKeyPrefix);
    if (!all) {
      l_->Warnf("DumpTo: read all failed {}", all.error());
      return Fail(all.error());
    }
    for (const auto& d : *all) {
      w << d.Key() << "\n";
      // An entry that carries an error still gets its key and an empty line, so one bad value does
      // not end the dump or shift the key and value lines after it.
      if (!d.Err()) w << d.Value();
      w << "\n";
    }
    return Ok();
  }

 private:
  log::LoggerPtr l_;
  std::shared_ptr<ldb::LevelDB> db_;
};

}  // namespace

std::string configKey(std::string_view key) {
  // "vqs.enable" becomes "config-local-vqs.enable". DumpTo scans by the same prefix, and settings
  // already stored are found only while it stays unchanged.
  return std::string(kConfigKeyPrefix) + std::string(key);
}

std::string LocalConfigs::Get(std::string_view key) {
  auto v = Read(key);
  if (!v) {
    if (read_failure_logger_) read_failure_logger_->Warnf("Get {} failed {}", key, v.error());
    return "";
  }
  return v->value_or("");
}

Result<std::optional<bool>> LocalConfigs::GetBool(BoolConfigKey key) {
  return ReadAs<bool>(Read(key.Text()),
                      [](const std::string& t) { return ldb::ParseBoolText(t).value_or(false); });
}
Result<bool> LocalConfigs::GetDefBool(BoolConfigKey key, bool def) {
  return OrDefault(GetBool(key), def);
}

Result<std::optional<int>> LocalConfigs::GetInt(IntConfigKey key) {
  return ReadAs<int>(Read(key.Text()), [](const std::string& t) {
    auto n = ldb::ParseIntText(t).value_or(0);
    // The range is checked on the wide number before narrowing: 3000000000 exceeds 2147483647 and
    // gives 0 instead of a wrapped negative value.
    return (n < INT32_MIN || n > INT32_MAX) ? 0 : static_cast<int>(n);
  });
}
Result<int> LocalConfigs::GetDefInt(IntConfigKey key, int def) {
  return OrDefault(GetInt(key), def);
}

Result<std::optional<int64_t>> LocalConfigs::GetInt64(Int64ConfigKey key) {
  return ReadAs<int64_t>(Read(key.Text()),
                         [](const std::string& t) { return ldb::ParseIntText(t).value_or(0); });
}
Result<int64_t> LocalConfigs::GetDefInt64(Int64ConfigKey key, int64_t def) {
  return OrDefault(GetInt64(key), def);
}

Result<std::optional<std::string>> LocalConfigs::GetString(StringConfigKey key) {
  return Read(key.Text());
}
Result<std::string> LocalConfigs::GetDefString(StringConfigKey key, std::string def) {
  return OrDefault(Read(key.Text()), std::move(def));
}

Result<std::optional<std::string>> LocalConfigs::GetJsonText(JsonConfigKey key) {
  return Read(key.Text());
}

Status LocalConfigs::SetBool(BoolConfigKey key, bool value) {
  return Set(key.Text(), value ? "true" : "false");
}
Status LocalConfigs::SetInt(IntConfigKey key, int value) {
  return Set(key.Text(), std::to_string(value));
}
Status LocalConfigs::SetInt64(Int64ConfigKey key, int64_t value) {
  return Set(key.Text(), std::to_string(value));
}
Status LocalConfigs::SetString(StringConfigKey key, std::string_view value) {
  return Set(key.Text(), value);
}
Status LocalConfigs::SetJsonText(JsonConfigKey key, std::optional<std::string_view> json) {
  // Only nullopt deletes. An empty view is still a value and goes on to Set.
  if (!json) return DeleteConfig(key.Text());
  return Set(key.Text(), *json);
}

std::shared_ptr<LocalConfigs> NewLocalConfigs(log::LoggerPtr logger,
                                              std::shared_ptr<ldb::LevelDB> store) {
  return std::make_shared<LocalConfigsImpl>(std::move(logger), std::move(store));
}

}  // namespace tavix::cfgs
