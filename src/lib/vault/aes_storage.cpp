/*
 * Encrypts a body on its way to an inner storage and decrypts it on the way back. A write puts the
 * IV in clear before the ciphertext, and a read splits the two again at byte 16. The key length is
 * examined at each use rather than on construction, so a wrong length shows up as an error of the
 * read or write.
 */
#include <openssl/evp.h>

#include <cstring>

#include "lib/utils/random.h"
#include "lib/vault/storage.h"

namespace tavix::vault {
namespace {

constexpr size_t kIVSize = 16;

// Picks AES-128, AES-192 or AES-256 by the key's length in bytes; callers turn the null for any
// other length into the key size error.
const EVP_CIPHER* CfbCipher(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

// One CFB pass; CFB keeps the length, so no padding is involved.
Result<std::string> Cfb(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                        std::string_view in, int encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int len = 0;
  // CFB acts as a stream cipher: the update gives out as many bytes as it takes in, so there is no
  // final call, and any other count is treated as failure.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(len) != in.size()) {
    return Fail("aes cfb failed");
  }
  return out;
}

class AesVaultStorage : public VaultStorage {
 public:
  AesVaultStorage(std::string key, std::unique_ptr<VaultStorage> inner)
      : aes_key_(std::move(key)), s_(std::move(inner)) {}

  Result<std::optional<std::string>> Read() override {
    auto stored = s_->Read();
    // This return comes before the key check, so a key of the wrong length goes unnoticed while
    // nothing is stored.
    if (!stored || !stored->has_value()) return stored;
    const EVP_CIPHER* cipher = CfbCipher(aes_key_.size());
    if (cipher == nullptr) return Fail(KeySizeError());
    const std::string& data = **stored;
    if (data.empty()) return Fail(Error::Wrap(Error::New("EOF"), "read iv failed"));
    std::string iv(kIVSize, '\0');
    // With 20 stored bytes, 16 are IV and 4 are body; with 10, all go to the IV, its last 6 bytes
    // stay zero and the body is empty.
    const size_t iv_len = std::min(kIVSize, data.size());
    std::memcpy(iv.data(), data.data(), iv_len);
    auto body = Cfb(cipher, aes_key_, iv, std::string_view(data).substr(iv_len), 0);
    if (!body) return Fail(body.error());
    return std::optional<std::string>(std::move(*body));
  }

  Status Write(std::string_view body) override {
    const EVP_CIPHER* cipher = CfbCipher(aes_key_.size());
    if (cipher == nullptr) return Fail(KeySizeError());
    // Under one key, a repeated IV would make bodies with the same beginning encrypt to the same
    // beginning, hence a new one here each time.
    const std::string iv = utils::RandStringBytes(kIVSize);
    auto enc = Cfb(cipher, aes_key_, iv, body, 1);
    if (!enc) return Fail(enc.error());
    return s_->Write(iv + *enc);
  }

 private:
  Error KeySizeError() const { return Error::Newf("invalid key size {}", aes_key_.size()); }

  const std::string aes_key_;
  const std::unique_ptr<VaultStorage> s_;
};

}  // namespace

std::unique_ptr<VaultStorage> NewAesVaultStorage(std::string aes_key,
                                                 std::unique_ptr<VaultStorage> inner) {
  return std::make_unique<AesVaultStorage>(std::move(aes_key), std::move(inner));
}

}  // namespace tavix::vault
