// `Meta`: a map from text to text with typed reads and writes; its JSON form
// is an object whose members are all texts.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tavix::utils {

class Meta {
 public:
  Meta() = default;

  Meta& Set(std::string_view key, std::string_view text);
  bool Has(std::string_view key) const;
  // The text, or the empty text when absent.
  std::string Get(std::string_view key) const;
  // The text read as a signed decimal integer; `def` when absent or invalid.
  int64_t GetInt(std::string_view key, int64_t def) const;
  int64_t GetInt64(std::string_view key, int64_t def) const;
  // GetInt with the default, keeping only the low 8 bits (300 gives 44).
  uint8_t GetByte(std::string_view key, uint8_t def) const;
  // "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE",
  // "false", "False"; anything else, or absent, gives `def`.
  bool GetBool(std::string_view key, bool def) const;

  Meta& SetInt(std::string_view key, int64_t value);
  Meta& SetInt64(std::string_view key, int64_t value);
  Meta& SetByte(std::string_view key, uint8_t value);
  Meta& SetBool(std::string_view key, bool value);
  Meta& Delete(std::string_view key);
  int Len() const { return static_cast<int>(values_.size()); }

  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }
  bool operator==(const Meta&) const = default;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

void to_json(nlohmann::json& j, const Meta& m);
void from_json(const nlohmann::json& j, Meta& m);
void to_json(nlohmann::ordered_json& j, const Meta& m);
void from_json(const nlohmann::ordered_json& j, Meta& m);

}  // namespace tavix::utils
