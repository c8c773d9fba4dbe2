// The key-value store contract: byte values under text keys, with a value
// hook (encryption) applied on every read and write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ciphers/block.h"
#include "lib/closer/closeable_base.h"
#include "lib/errors/error.h"

namespace tavix::ldb {

// The one error that means that no live row holds the key.
const Error& ErrNotFound();
bool IsNotFound(const Error& err);

// One key with its value, or its error.
class Data {
 public:
  Data() = default;
  Data(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}

  void SetKey(std::string key) { key_ = std::move(key); }
  void SetValue(std::string value) { value_ = std::move(value); }
  void SetErr(Error err) { err_ = std::move(err); }
  const std::string& Key() const { return key_; }
  const std::string& Value() const { return value_; }
  const std::optional<Error>& Err() const { return err_; }

  Result<std::string> Get() const;
  Result<std::string> GetString() const { return Get(); }
  // A decimal integer with an optional sign and no blanks; a parse error otherwise.
  Result<int> GetInt() const;
  Result<int64_t> GetInt64() const;
  // "1", "t", "T", "TRUE", "true", "True" and their false forms.
  Result<bool> GetBool() const;
  std::string GetStringD(std::string def) const;
  int GetIntD(int def) const;
  int64_t GetInt64D(int64_t def) const;
  bool GetBoolD(bool def) const;

 private:
  std::string key_;
  std::string value_;
  std::optional<Error> err_;
};

Data NewDataInt(std::string key, int64_t n);

// The twelve boolean texts; nothing for any other text.
std::optional<bool> ParseBoolText(std::string_view text);
// A decimal integer with an optional sign; nothing for any other text.
std::optional<int64_t> ParseIntText(std::string_view text);

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::string OnGet(std::string_view key, std::string_view value) const = 0;
  virtual std::string OnSet(std::string_view key, std::string_view value) const = 0;
};

// Values encrypted with an AES-CBC block; the key is not used.
class AesHook : public Hook, public closer::CloseableBase {
 public:
  explicit AesHook(std::shared_ptr<const ciphers::Block> block) : block_(std::move(block)) {}
  std::string OnGet(std::string_view, std::string_view value) const override {
    return block_->Decrypt(value);
  }
  std::string OnSet(std::string_view, std::string_view value) const override {
    return block_->Encrypt(value);
  }

 private:
  std::shared_ptr<const ciphers::Block> block_;
};

class LevelDB {
 public:
  virtual ~LevelDB() = default;
  // Link operations are not supported; each answers ImplementMe().
  virtual Status AddLink() = 0;
  virtual Status Close() = 0;
  virtual int64_t CountByPrefix(std::string_view prefix) = 0;
  virtual Status CreateLink() = 0;
  virtual Status Delete(std::string_view key) = 0;
  virtual Status DeleteData(const Data& data) = 0;
  virtual Status DeleteLink() = 0;
  virtual Status DeletePrefix(std::string_view prefix) = 0;
  virtual bool Exit(std::string_view key) = 0;
  // ErrNotFound when no live row holds the key.
  virtual Result<std::string> Get(std::string_view key) = 0;
  virtual Data GetData(std::string_view key) = 0;
  // The stored JSON text of the key (decoding is the caller's).
  virtual Result<std::string> GetJson(std::string_view key) = 0;
  virtual Result<std::vector<std::string>> GetJsonPrefix(std::string_view prefix) = 0;
  virtual Status GetLinks() = 0;
  virtual Result<std::map<std::string, Data>> GetMapPrefix(std::string_view prefix) = 0;
  virtual Result<std::vector<Data>> GetPrefix(std::string_view prefix) = 0;
  virtual Status HasLinks() = 0;
  virtual bool IsClosed() const = 0;
  virtual Status Prepare() = 0;
  virtual Status Set(std::string_view key, std::string_view value) = 0;
  virtual Status SetData(const Data& data) = 0;
  virtual void SetErrorCallback(closer::HandleErrorFunc f) = 0;
  virtual void SetHook(std::shared_ptr<const Hook> hook) = 0;
  // Stores an already encoded JSON text.
  virtual Status SetJson(std::string_view key, std::string_view json) = 0;
};

}  // namespace tavix::ldb
