/*
 * Implements a text map whose typed reads and writes all go through the stored text. The typed
 * setters format their value and end in Set; the integer getters end in GetInt64, which parses the
 * text anew on each call and falls back to the caller's default. The JSON conversions share two
 * templates, since json and ordered_json are different types.
 */
#include "lib/utils/meta.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace tavix::utils {
namespace {

// A decimal integer with an optional sign, nothing else around it.
bool ParseInt(std::string_view text, int64_t& out) {
  // from_chars accepts a leading "-" but not "+", so the plus is dropped here; the second check
  // keeps "+-5" from then passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // The whole text must be used up: "12a" fails, and so does a number outside the range of
  // int64_t.
  return ec == std::errc() && end == text.data() + text.size();
}

template <typename J>
void ToJson(J& j, const Meta& m) {
  // Set explicitly so that an empty Meta becomes {} rather than null.
  j = J::object();
  for (const auto& [k, v] : m.values()) j[k] = v;
}

template <typename J>
void FromJson(const J& j, Meta& m) {
  // Old entries go first, and null reads as an empty Meta. A member that is not a text makes get
  // throw, with the earlier members already set.
  m = Meta();
  if (j.is_null()) return;
  for (auto it = j.begin(); it != j.end(); ++it)
    m.Set(it.key(), it.value().template get<std::string>());
}

}  // namespace

Meta& Meta::Set(std::string_view key, std::string_view text) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::string(text));
  } else {
    it->second = text;
  }
  return *this;
}

bool Meta::Has(std::string_view key) const { return values_.contains(key); }

std::string Meta::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

int64_t Meta::GetInt(std::string_view key, int64_t def) const { return GetInt64(key, def); }

int64_t Meta::GetInt64(std::string_view key, int64_t def) const {
  auto it = values_.find(key);
  int64_t v = 0;
  if (it == values_.end() || !ParseInt(it->second, v)) return def;
  return v;
}

uint8_t Meta::GetByte(std::string_view key, uint8_t def) const {
  // The mask wraps negative numbers too: "-1" gives 255. The default is already within 0 to 255
  // and passes unchanged.
  return static_cast<uint8_t>(GetInt(key, def) & 0xFF);
}

bool Meta::GetBool(std::string_view key, bool def) const {
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  const std::string& v = it->second;
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return def;
}

Meta& Meta::SetInt(std::string_view key, int64_t value) { return SetInt64(key, value); }
Meta& Meta::SetInt64(std::string_view key, int64_t value) {
  return Set(key, std::to_string(value));
}
Meta& Meta::SetByte(std::string_view key, uint8_t value) { return SetInt64(key, value); }
Meta& Meta::SetBool(std::string_view key, bool value) { return Set(key, value ? "true" : "false"); }

Meta& Meta::Delete(std::string_view key) {
  // Found by view and erased by iterator, so no std::string is built for the key; an absent key
  // changes nothing.
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
  return *this;
}

void to_json(nlohmann::json& j, const Meta& m) { ToJson(j, m); }
void from_json(const nlohmann::json& j, Meta& m) { FromJson(j, m); }
void to_json(nlohmann::ordered_json& j, const Meta& m) { ToJson(j, m); }
void from_json(const nlohmann::ordered_json& j, Meta& m) { FromJson(j, m); }

}  // namespace tavix::utils
