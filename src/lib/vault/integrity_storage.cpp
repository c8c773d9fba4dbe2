/*
 * Adds a keyed check to a body on its way to an inner storage, then verifies and removes it on the
 * way back. Writing marks the format byte, computes the HMAC over the marked body and inserts the
 * entry between header and other entries. Reading cuts the entry out and computes the HMAC over
 * what remains, so both directions must digest exactly the same bytes. They share one helper to
 * find where the entries begin.
 */
#include "lib/vault/integrity_storage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

#include "lib/strings/hex.h"

namespace tavix::vault {
namespace {

constexpr size_t kPrefixSize = 3;  // AB CD and the format byte
constexpr size_t kFormatAt = 2;
constexpr char kPlainFormat = 0x01;
constexpr char kCheckedFormat = 0x02;  // one bit flip never turns it into 01
constexpr size_t kLengthSize = 4;

// The caller makes sure that four bytes exist at `at`. The cast through unsigned char keeps bytes
// from 0x80 up from being sign-extended: 00 00 00 FF reads as 255.
uint32_t U32At(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // SHA-256 gives 32 bytes, so the text is 64 hex digits long.
  return strings::LowerHex(std::span<const uint8_t>(mac, len));
}

// Where the entries start: after the prefix, the header length and the
// header; nothing when the body is too short for them.
std::optional<size_t> EntriesStart(std::string_view body) {
  if (body.size() < kPrefixSize + kLengthSize) return std::nullopt;
  size_t header = U32At(body, kPrefixSize);
  size_t start = kPrefixSize + kLengthSize + header;
  // The header is compared by itself first because the sum could wrap where size_t has 32 bits. A
  // 9-byte header gives a start of 3 + 4 + 9 = 16.
  if (header > body.size() || start > body.size()) return std::nullopt;
  return start;
}

class integrityStorage : public IntegrityVaultStorage {
 public:
  integrityStorage(std::string key, std::unique_ptr<VaultStorage> inner)
      : key_(std::move(key)), s_(std::move(inner)) {}

  Result<std::optional<std::string>> Read() override {
    // Cleared before anything can fail, so that a failed read does not leave the answer of an
    // earlier one.
    checked_ = false;
    auto stored = s_->Read();
    if (!stored || !stored->has_value()) return stored;
    std::string_view body = **stored;
    // Too short a body is reported by the reader of the entries.
    if (body.size() <= kFormatAt || !body.starts_with("\xAB\xCD") ||
        body[kFormatAt] == kPlainFormat) {
      return stored;
    }
    if (body[kFormatAt] != kCheckedFormat) return Fail(Damaged());
    auto start = EntriesStart(body);
    if (!start) return Fail(Damaged());
    std::string_view rest = body.substr(*start);
    // The first entry: key length, key, value length, value.
    if (rest.size() < kLengthSize || U32At(rest, 0) != kIntegrityKey.size() ||
        rest.substr(kLengthSize, kIntegrityKey.size()) != kIntegrityKey) {
      return Fail(Damaged());
    }
    size_t value_at = kLengthSize + kIntegrityKey.size();
    if (rest.size() < value_at + kLengthSize) return Fail(Damaged());
    size_t value_len = U32At(rest, value_at);
    // For an entry made by Write, the key takes 10 bytes, so value_at is 14, the HMAC starts at 18
    // and the entry ends at 18 + 64 = 82.
    size_t entry_end = value_at + kLengthSize + value_len;
    if (entry_end > rest.size()) return Fail(Damaged());
    std::string_view mac = rest.substr(value_at + kLengthSize, value_len);
    // The format byte stays 02 in this copy, as it was when Write computed the HMAC; turning it
    // back to 01 before the comparison would make every check fail.
    std::string without(body.substr(0, *start));
    without += rest.substr(entry_end);
    std::string want = Hmac(key_, without);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, so the
    // sizes are compared first.
    if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) {
      return Fail(Damaged());
    }
    checked_ = true;
    return std::optional<std::string>(std::move(without));
  }

  Status Write(std::string_view body) override {
    auto start = EntriesStart(body);
    if (!start) return Fail("vault body without a header");
    std::string marked(body);
    // Marked before the HMAC is computed, so that the format byte is covered too. A body that
    // passed EntriesStart has at least 7 bytes, so this index exists.
    marked[kFormatAt] = kCheckedFormat;
    std::string out(marked.substr(0, *start));
    PutU32(out, static_cast<uint32_t>(kIntegrityKey.size()));
    out += kIntegrityKey;
    std::string mac = Hmac(key_, marked);
    PutU32(out, static_cast<uint32_t>(mac.size()));
    out += mac;
    out += marked.substr(*start);
    return s_->Write(out);
  }

  bool LastReadWasChecked() const override { return checked_; }

 private:
  static Error Damaged() { return Error::New("the vault failed its integrity check"); }

  const std::string key_;
  const std::unique_ptr<VaultStorage> s_;
  bool checked_ = false;
};

}  // namespace

std::unique_ptr<IntegrityVaultStorage> NewIntegrityVaultStorage(
    std::string mac_key, std::unique_ptr<VaultStorage> inner) {
  return std::make_unique<integrityStorage>(std::move(mac_key), std::move(inner));
}

// Derives a key distinct from the file key, as 64 hex digits. The fixed text is part of the stored
// format in effect: with another text, bodies already written would fail their check.
std::string IntegrityKeyFor(std::string_view file_key) {
  return Hmac(file_key, "tavix vault integrity");
}

}  // namespace tavix::vault
