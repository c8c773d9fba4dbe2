/*
 * Holds a sorted map in memory and converts it to and from one length-prefixed body. Prepare
 * merges the stored entries into the map, lookups and changes touch the map alone, and Commit
 * encodes the whole map and replaces what is stored. A Commit without an earlier Prepare therefore
 * drops stored entries that were not set again. Closing is tracked by a base object and does not
 * block the other methods.
 */
#include "lib/vault/tlv_vault.h"

#include <cstdint>
#include <map>

#include "lib/log/logger.h"

namespace tavix::vault {
namespace {

constexpr std::string_view kHeader = "tlv-vault";
constexpr uint32_t kMaxLength = 10240;

void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Reads the body front to back.
class BodyReader {
 public:
  explicit BodyReader(std::string_view data) : rest_(data) {}
  size_t left() const { return rest_.size(); }
  // Needs four bytes left, which callers test first, because the indexing is unchecked.
  uint32_t U32() {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(rest_[i])); };
    uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    rest_.remove_prefix(4);
    return v;
  }
  // Takes what is there when fewer than `n` bytes are left, so callers that need the full length
  // compare it with left() beforehand.
  std::string_view Take(size_t n) {
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view rest_;
};

class TLVVault : public Vault {
 public:
  explicit TLVVault(std::unique_ptr<VaultStorage> storage)
      : l_(log::CreateDebugLogger("TLVVault")), s_(std::move(storage)) {
    base_.SetCloseHandler([] { OnClose(); });
  }

  void Close() override { base_.Close(); }
  bool IsClosed() const override { return base_.IsClosed(); }
  void SetErrorCallback(closer::HandleErrorFunc f) override {
    base_.SetErrorCallback(std::move(f));
  }

  Status Commit() override {
    // The map yields its entries in key order, so equal maps encode to equal bodies whatever the
    // order of the Set calls.
    std::vector<std::pair<std::string, std::string>> entries(data_.begin(), data_.end());
    if (auto st = s_->Write(EncodeTLVBody(entries)); !st) {
      l_->Warnf("write failed {}", st.error());
      return st;
    }
    return Ok();
  }

  Result<std::string> Get(std::string_view key) const override {
    auto it = data_.find(key);
    if (it == data_.end()) return Fail(NotExits());
    return it->second;
  }

  std::vector<std::string> GetKeys() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : data_) keys.push_back(k);
    return keys;
  }

  Status Prepare() override {
    auto stored = s_->Read();
    if (!stored) return Fail(stored.error());
    if (!stored->has_value()) return Ok();
    BodyReader r(**stored);
    if (r.left() < 2) return Fail("WrongPrefix");
    std::string_view prefix = r.Take(2);
    if (prefix != "\xAB\xCD") return Fail("WrongPrefix");
    // The integrity layer hands on bodies with format 02, and this reader accepts them just like
    // 01.
    r.Take(1);  // format byte, not looked at
    if (r.left() < 4) return Fail("NoHeaderLength");
    // The header text is skipped without being compared. A length beyond the end uses up the body,
    // and the loop then finds no entries.
    r.Take(r.U32());
    // One to three bytes left at the end are ignored, as they cannot hold a length.
    while (r.left() >= 4) {
      uint32_t key_len = r.U32();
      if (key_len > kMaxLength) return Fail("Too big key length");
      if (r.left() < key_len) return Fail("No enough data left");
      std::string key(r.Take(key_len));
      if (r.left() < 4) return Fail("no valid value length");
      uint32_t value_len = r.U32();
      if (value_len > kMaxLength) return Fail("Too big value length");
      if (r.left() < value_len) return Fail("No enough data left for value");
      // A later entry with the same key wins, and a stored value replaces one that was Set before
      // Prepare.
      data_[std::move(key)] = std::string(r.Take(value_len));
    }
    return Ok();
  }

  Status Set(std::string key, std::string value) override {
    data_[std::move(key)] = std::move(value);
    return Ok();
  }

 private:
  // The vault holds nothing that needs releasing.
  static void OnClose() {}

  closer::CloseableBase base_;
  log::LoggerPtr l_;
  std::unique_ptr<VaultStorage> s_;
  // std::less<> lets Get look up a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> data_;
};

}  // namespace

const Error& NotExits() {
  static const Error kNotExits = Error::New("NotExits");
  return kNotExits;
}

std::string EncodeTLVBody(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The literal holds no zero byte, so all three bytes survive the conversion from a C string. An
  // entry "a" = "b" adds 4 + 1 + 4 + 1 = 10 bytes after the 16 of prefix and header.
  std::string body = "\xAB\xCD\x01";
  PutU32(body, static_cast<uint32_t>(kHeader.size()));
  body += kHeader;
  for (const auto& [k, v] : entries) {
    PutU32(body, static_cast<uint32_t>(k.size()));
    body += k;
    PutU32(body, static_cast<uint32_t>(v.size()));
    body += v;
  }
  return body;
}

std::unique_ptr<Vault> NewTLVVault(std::unique_ptr<VaultStorage> storage) {
  return std::make_unique<TLVVault>(std::move(storage));
}

}  // namespace tavix::vault
