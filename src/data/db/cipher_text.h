// Encrypted text columns. Every encrypted column goes through one process-wide
// column cipher: the identity cipher `PlainCipher` until the database service
// installs AES-CBC (when "db.encrypted" is on). The cipher is deterministic,
// so equal texts give equal stored bytes and a column can be compared with the
// encryption of a value.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/db/orm_db.h"
#include "lib/ciphers/block.h"
#include "lib/errors/error.h"

namespace tavix::db {

inline constexpr std::string_view kNeedSetCipher = "Need set CIPHER";

// The identity cipher.
class PlainCipher : public ciphers::Block {
 public:
  std::string Decrypt(std::string_view data) const override { return std::string(data); }
  std::string Encrypt(std::string_view plain) const override { return std::string(plain); }
};

// Installs the process-wide column cipher; null leaves none installed, and
// every encrypted column then fails with "Need set CIPHER". Meant for
// start-up, before other components run statements.
void SetColumnCipher(std::shared_ptr<const ciphers::Block> cipher);
// The installed cipher, or null.
std::shared_ptr<const ciphers::Block> ColumnCipher();

// An optional text stored encrypted as bytes; an absent text is NULL, an
// empty text an empty byte string.
struct CipherText {
  std::optional<std::string> Data;

  // The statement argument: the encrypted bytes, or NULL.
  Result<Param> Value() const;
  // Reads a stored value (NULL gives an absent text).
  static Result<CipherText> Scan(const std::optional<std::string>& stored);
  std::string String() const { return Data.value_or(std::string()); }

  bool operator==(const CipherText&) const = default;
};

// {"Data": text or null}
void to_json(nlohmann::json& j, const CipherText& c);
void from_json(const nlohmann::json& j, CipherText& c);

// Every byte of `text` encrypted alone with the column cipher, in lower-case
// hexadecimal, concatenated. The letter case is left as it is.
Result<std::string> GetEncryptedSubStringHexsV2(std::string_view text);

// The searchable form of one text, kept in a JSON column:
// {"order": first two characters, "hexs": [hexadecimal form]}.
struct EncryptData {
  std::string order;
  std::vector<std::string> hexs;

  std::string ToJson() const;
  static Result<EncryptData> Parse(std::string_view json);
  bool operator==(const EncryptData&) const = default;
};

// The searchable form of an e-mail address; nothing for an absent or empty one.
Result<std::optional<EncryptData>> EmailEncryptData(const std::optional<std::string>& email);
// The searchable form of a name: the upper-cased first name, a blank and the
// upper-cased last name, ordered by the first name; nothing for an absent or
// empty first name.
Result<std::optional<EncryptData>> NameEncryptData(const std::optional<std::string>& first,
                                                   const std::optional<std::string>& last);

// The condition that finds rows whose name_encrypt_data or email_encrypt_data
// holds the searchable form of `key` (upper-cased first). The form is added to
// `params` and the condition refers to it by its position.
Result<std::string> KeySearchCondition(std::string_view key, Params& params);

}  // namespace tavix::db
