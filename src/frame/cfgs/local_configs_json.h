// Typed JSON records in the local settings.
#pragma once

#include <nlohmann/json.hpp>

#include "frame/cfgs/local_configs.h"

namespace tavix::cfgs {

// Decodes the stored JSON into `target`: true when it was present and
// decoded; false when absent or when it does not decode; the store's error
// when the read fails.
template <typename T>
Result<bool> GetJson(LocalConfigs& cfg, JsonConfigKey key, T& target) {
  auto text = cfg.GetJsonText(key);
  if (!text) return Fail(text.error());
  if (!*text) return false;
  try {
    nlohmann::json::parse(**text).get_to(target);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Stores the record's compact JSON; no record deletes the setting.
template <typename T>
Status SetJson(LocalConfigs& cfg, JsonConfigKey key, const std::optional<T>& value) {
  if (!value) return cfg.SetJsonText(key, std::nullopt);
  std::string json;
  try {
    json = nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return cfg.SetJsonText(key, json);
}

}  // namespace tavix::cfgs
