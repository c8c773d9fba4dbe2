// Typed JSON records in the local settings.
#pragma once

#include <nlohmann/json.hpp>

#include "frame/cfgs/local_configs.h"
#include "lib/utils/self_encoding.h"

namespace tavix::cfgs {

// Decodes the stored JSON into `target` (an API record through its own
// decoder, which leaves it alone on failure): true when it was present and
// decoded; false when absent or when it does not decode; the store's error
// when the read fails.
template <typename T>
Result<bool> GetJson(LocalConfigs& cfg, JsonConfigKey key, T& target) {
  auto text = cfg.GetJsonText(key);
  if (!text) return Fail(text.error());
  if (!*text) return false;
  if constexpr (utils::SelfEncoding<T>) {
    return static_cast<bool>(target.UnmarshalBinary(**text));
  } else {
    try {
      nlohmann::json::parse(**text).get_to(target);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
}

// Stores the record's compact JSON (an API record's own form); no record
// deletes the setting.
template <typename T>
Status SetJson(LocalConfigs& cfg, JsonConfigKey key, const std::optional<T>& value) {
  if (!value) return cfg.SetJsonText(key, std::nullopt);
  std::string json;
  if constexpr (utils::SelfEncoding<T>) {
    auto text = value->MarshalBinary();
    if (!text) return Fail(text.error());
    json = std::move(*text);
  } else {
    try {
      json = nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  return cfg.SetJsonText(key, json);
}

}  // namespace tavix::cfgs
