/*
 * Encrypts and decrypts column values with the cipher held in one process-wide slot, and builds
 * the searchable form beside them. Each operation loads the slot once and works on that snapshot,
 * so replacing the cipher meanwhile cannot mix two of them. Stored e-mails and names and the
 * search key take the same path, upper-casing and then byte-by-byte encryption, which is why a
 * part of a text matches as a part of its stored form; changing one side alone breaks the search.
 */
#include "data/db/cipher_text.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>

#include "data/db/upper_case.h"
#include "lib/strings/hex.h"

namespace tavix::db {
namespace {

// The cipher with the hexadecimal form of each single byte, worked out once:
// the cipher is deterministic, so a byte always encrypts to the same bytes.
struct Installed {
  std::shared_ptr<const ciphers::Block> block;
  std::array<std::string, 256> byte_hex;
};

std::shared_ptr<const Installed> Build(std::shared_ptr<const ciphers::Block> block) {
  // A null cipher becomes a null entry, which the readers test for to report kNeedSetCipher.
  if (!block) return nullptr;
  auto in = std::make_shared<Installed>();
  for (int b = 0; b < 256; ++b) {
    // With PlainCipher, byte 'A' gives "41".
    in->byte_hex[b] = strings::LowerHex(block->Encrypt(std::string(1, static_cast<char>(b))));
  }
  in->block = std::move(block);
  return in;
}

std::atomic<std::shared_ptr<const Installed>>& Slot() {
  // A local static is built on first use, so PlainCipher is in place even if SetColumnCipher was
  // never called.
  static std::atomic<std::shared_ptr<const Installed>> slot{Build(std::make_shared<PlainCipher>())};
  return slot;
}

// The ordering text is separate because a name is ordered by its first name but searched by the
// whole.
Result<EncryptData> MakeEncryptData(std::string_view order_source, std::string_view source) {
  auto hex = GetEncryptedSubStringHexsV2(source);
  if (!hex) return Fail(hex.error());
  return EncryptData{FirstCodePoints(order_source, 2), {std::move(*hex)}};
}

// Whether JSON writes the text between its quotes as it stands: printable
// ASCII without quote or backslash.
bool Verbatim(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void SetColumnCipher(std::shared_ptr<const ciphers::Block> cipher) {
  // The byte table is finished before the store, so a reader gets the old cipher with its table or
  // the new pair, never a half-built one.
  Slot().store(Build(std::move(cipher)));
}

std::shared_ptr<const ciphers::Block> ColumnCipher() {
  auto in = Slot().load();
  return in ? in->block : nullptr;
}

Result<Param> CipherText::Value() const {
  auto in = Slot().load();
  if (!in) return Fail(kNeedSetCipher);
  // This comes after the cipher check, so without a cipher even an absent text is an error, not
  // NULL.
  if (!Data) return Param();
  return Param::Bytes(in->block->Encrypt(*Data));
}

Result<CipherText> CipherText::Scan(const std::optional<std::string>& stored) {
  auto in = Slot().load();
  if (!in) return Fail(kNeedSetCipher);
  if (!stored) return CipherText{};
  return CipherText{in->block->Decrypt(*stored)};
}

void to_json(nlohmann::json& j, const CipherText& c) {
  j = nlohmann::json::object();
  if (c.Data) {
    j["Data"] = *c.Data;
  } else {
    j["Data"] = nullptr;
  }
}

void from_json(const nlohmann::json& j, CipherText& c) {
  auto it = j.find("Data");
  // A missing key counts as null; a value that is neither null nor a string makes get throw.
  if (it == j.end() || it->is_null()) {
    c.Data.reset();
  } else {
    c.Data = it->get<std::string>();
  }
}

Result<std::string> GetEncryptedSubStringHexsV2(std::string_view text) {
  auto in = Slot().load();
  if (!in) return Fail(kNeedSetCipher);
  std::string out;
  // The length for byte 0 serves only as the capacity estimate; the result does not depend on it.
  out.reserve(text.size() * in->byte_hex[0].size());
  for (unsigned char b : text) out += in->byte_hex[b];
  return out;
}

std::string EncryptData::ToJson() const {
  // Written straight when no text needs an escape (the hexadecimal forms
  // never do), as the JSON library would write it; any other text through it.
  bool verbatim = Verbatim(order);
  // The fixed JSON text takes 22 bytes, which 24 covers; each form adds two quotes and at most one
  // comma, hence the 3 below.
  size_t size = order.size() + 24;
  for (const std::string& h : hexs) {
    verbatim = verbatim && Verbatim(h);
    size += h.size() + 3;
  }
  if (!verbatim) {
    // The ordered type keeps "order" before "hexs", as the direct path writes them. Invalid UTF-8
    // is replaced, where the default handler would throw.
    nlohmann::ordered_json j;
    j["order"] = order;
    j["hexs"] = hexs;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(size);
  out += R"({"order":")";
  out += order;
  out += R"(","hexs":[)";
  for (size_t i = 0; i < hexs.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += hexs[i];
    out += '"';
  }
  out += "]}";
  return out;
}

Result<EncryptData> EncryptData::Parse(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    EncryptData d;
    // A missing key or a wrong type throws here and becomes a failed result below, just like
    // malformed JSON.
    d.order = j.at("order").get<std::string>();
    d.hexs = j.at("hexs").get<std::vector<std::string>>();
    return d;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

Result<std::optional<EncryptData>> EmailEncryptData(const std::optional<std::string>& email) {
  if (!email || email->empty()) return std::optional<EncryptData>();
  std::string source = ToUpperSimple(*email);
  auto d = MakeEncryptData(source, source);
  if (!d) return Fail(d.error());
  return std::optional<EncryptData>(std::move(*d));
}

Result<std::optional<EncryptData>> NameEncryptData(const std::optional<std::string>& first,
                                                   const std::optional<std::string>& last) {
  if (!first || first->empty()) return std::optional<EncryptData>();
  std::string upper_first = ToUpperSimple(*first);
  // The blank stays when the last name is absent: "Ann" gives "ANN ", while "Ann" and "Lee" give
  // "ANN LEE", both ordered by "AN".
  std::string source = upper_first + " " + ToUpperSimple(last.value_or(std::string()));
  auto d = MakeEncryptData(upper_first, source);
  if (!d) return Fail(d.error());
  return std::optional<EncryptData>(std::move(*d));
}

Result<std::string> KeySearchCondition(std::string_view key, Params& params) {
  auto form = GetEncryptedSubStringHexsV2(ToUpperSimple(key));
  if (!form) return Fail(form.error());
  params.emplace_back(std::move(*form));
  // Taken after the form is appended, so it is the form's own position: with two parameters
  // already present both uses read $3. The form holds only hexadecimal digits, so a % or _ in the
  // key is no LIKE wildcard. An empty key gives the pattern '%%', which matches any form that is
  // not NULL.
  size_t n = params.size();
  return fmt::format(
      "( name_encrypt_data::jsonb#>>'{{hexs,0}}' like '%' || ${0}::text || '%' or "
      "email_encrypt_data::jsonb#>>'{{hexs,0}}' like '%' || ${0}::text || '%' )",
      n);
}

}  // namespace tavix::db
