#include "lib/ciphers/aes_cbc_block.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace tavix::ciphers {
namespace {

// The AES block size as a fixed number: the lenient decryption compares with
// it, not with the prepared block size.
constexpr size_t kAesBlockSize = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// A prepared block cannot fail except for lack of memory; encrypting must never
// fall back to returning the plaintext, so such a failure ends the process.
[[noreturn]] void CryptoFailure(const char* what) {
  std::fprintf(stderr, "AesCBCBlock: %s failed\n", what);
  std::abort();
}

const EVP_CIPHER* CipherForKey(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

class AesCBCBlock : public Block {
 public:
  AesCBCBlock(CtxPtr encrypt, CtxPtr decrypt, size_t block_size)
      : encrypt_(std::move(encrypt)), decrypt_(std::move(decrypt)), block_size_(block_size) {}

  std::string Encrypt(std::string_view plain) const override {
    if (plain.empty()) return std::string();
    std::string padded = PKCS7Padding(plain, block_size_);
    return Run(*encrypt_, padded);
  }

  std::string Decrypt(std::string_view data) const override {
    if (data.size() < kAesBlockSize || data.size() % kAesBlockSize != 0) {
      return std::string(data);
    }
    std::string out = Run(*decrypt_, data);
    size_t n = static_cast<unsigned char>(out.back());
    if (n > data.size()) return std::string(data);
    out.resize(out.size() - n);
    return out;
  }

 private:
  // Runs one CBC pass over whole blocks from a copy of the prepared context,
  // so every call starts again from the fixed IV and calls never share state.
  static std::string Run(const EVP_CIPHER_CTX& prepared, std::string_view in) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), &prepared) != 1) CryptoFailure("context copy");
    std::string out(in.size(), '\0');
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        static_cast<size_t>(len) != in.size()) {
      CryptoFailure("cipher update");
    }
    return out;
  }

  const CtxPtr encrypt_;  // prepared with key and IV, never advanced
  const CtxPtr decrypt_;
  const size_t block_size_;
};

Result<CtxPtr> PrepareContext(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv,
                              int encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail(Error::Wrap(Error::New("cipher initialisation failed"), "NewCipherFailed"));
  }
  return ctx;
}

}  // namespace

std::string PKCS7Padding(std::string_view data, size_t block_size) {
  const size_t n = block_size - data.size() % block_size;
  std::string out;
  out.reserve(data.size() + n);
  out.append(data);
  out.append(n, static_cast<char>(n));
  return out;
}

Result<std::unique_ptr<Block>> NewAesCBCBlock(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) {
    return Fail(Error::Wrap(Error::Newf("invalid key size {}", key.size()), "NewCipherFailed"));
  }
  const size_t block_size = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (iv.size() < block_size) {
    return Fail(
        Error::Wrap(Error::Newf("invalid IV size {}, need at least {}", iv.size(), block_size),
                    "NewCipherFailed"));
  }
  iv = iv.substr(0, block_size);
  auto enc = PrepareContext(cipher, key, iv, 1);
  if (!enc) return Fail(enc.error());
  auto dec = PrepareContext(cipher, key, iv, 0);
  if (!dec) return Fail(dec.error());
  return std::make_unique<AesCBCBlock>(std::move(*enc), std::move(*dec), block_size);
}

}  // namespace tavix::ciphers
