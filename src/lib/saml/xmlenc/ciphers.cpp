/*
 * Encrypts and decrypts the payload of XML Encryption elements with OpenSSL in CBC and GCM mode.
 * Decrypting first settles the data key through DataKey, which may call the library's general
 * Decrypt to unwrap a key carried inside the element, and then cuts the decoded CipherValue into
 * its parts. Encrypting takes raw key bytes, starts the element with EncryptedData and finishes it
 * with AddCipherValue. Both directions must agree on the byte layout: IV and blocks for CBC;
 * nonce, ciphertext and tag for GCM.
 */
#include <openssl/evp.h>

#include "lib/saml/xmlenc/detail.h"
#include "lib/saml/xmlenc/xmlenc.h"
#include "lib/strings/base64.h"

namespace tavix::saml::xmlenc {
namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CtxPtr NewCtx() { return CtxPtr(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The data key: bytes of the key size, transported in the element's
// "KeyInfo/EncryptedKey" when it has one.
Result<std::string> DataKey(const Key& key, const Element& element, size_t key_size) {
  std::string bytes;
  if (const Element* transported = detail::FindPath(element, "KeyInfo/EncryptedKey")) {
    // The general Decrypt chooses the algorithm from the EncryptedKey's own EncryptionMethod. The
    // caller's key is therefore the one that unwraps, such as an RSA private key, and the result
    // is the raw data key.
    auto k = Decrypt(key, *transported);
    if (!k) return Fail(k.error());
    bytes = std::move(*k);
  } else if (const auto* b = std::get_if<std::string>(&key)) {
    bytes = *b;
  } else {
    return Fail(detail::KeyTypeError(kByteString));
  }
  // Applies to both sources of the key, because OpenSSL gets only a pointer and reads as many
  // bytes as the cipher needs.
  if (bytes.size() != key_size) return Fail(Error(std::make_shared<IncorrectKeyLength>(key_size)));
  return bytes;
}

// Unlike DataKey this accepts raw bytes only, as there is no element yet that could carry a
// wrapped key. RSA::Encrypt passes its fresh data key through here.
Result<std::string> PlainKey(const Key& key, size_t key_size) {
  const auto* b = std::get_if<std::string>(&key);
  if (b == nullptr) return Fail(detail::KeyTypeError(kByteString));
  if (b->size() != key_size) return Fail(Error(std::make_shared<IncorrectKeyLength>(key_size)));
  return *b;
}

// "xenc:EncryptedData" with its method; the cipher data is added by the caller.
Result<Element> EncryptedData(const std::string& algorithm) {
  auto id = detail::NewId();
  if (!id) return Fail(id.error());
  Element data = detail::Declared("xenc:EncryptedData", "xenc", kXmlEncNs);
  data.Set("Id", *id);
  Element method("xenc:EncryptionMethod");
  method.Set("Algorithm", algorithm).Set("xmlns:xenc", std::string(kXmlEncNs));
  data.AddChild(std::move(method));
  return data;
}

// CipherData goes in after EncryptionMethod, and RSA::Encrypt later looks for it to place KeyInfo
// in front.
void AddCipherValue(Element& data, std::string_view bytes) {
  Element cipher = detail::Declared("xenc:CipherData", "xenc", kXmlEncNs);
  cipher.AddChild(detail::TextChild("xenc:CipherValue", strings::Base64Encode(bytes)));
  data.AddChild(std::move(cipher));
}

Error CipherFailure() { return Error::New(detail::OpenSslError("cipher operation failed")); }

}  // namespace

Result<std::string> CBC::Decrypt(const Key& key, const Element& element) const {
  auto k = DataKey(key, element, key_size_);
  if (!k) return Fail(k.error());
  auto text = detail::CipherValue(element);
  if (!text) return Fail(text.error());
  const EVP_CIPHER* cipher = cipher_();
  // 16 for AES and 8 for triple DES. The IV has the same length and sits in front of the
  // ciphertext.
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (text->size() < block) return Fail("ciphertext too short");
  const std::string_view iv = std::string_view(*text).substr(0, block);
  const std::string_view body = std::string_view(*text).substr(block);
  if (body.size() % block != 0) return Fail("ciphertext is not a whole number of blocks");
  // An IV alone passes the two checks above but leaves no last byte to read the padding length
  // from.
  if (body.empty()) return Fail("buffer is too short for padding");
  std::string plain(body.size(), '\0');
  CtxPtr ctx = NewCtx();
  int n = 0;
  // OpenSSL's own padding is switched off because only the final byte has a defined meaning here.
  // It also means that Update writes out every whole block, so no Final call is needed.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, U(*k), U(iv)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(plain), &n, U(body), static_cast<int>(body.size())) != 1) {
    return Fail(CipherFailure());
  }
  // The last byte counts the padding, itself included: a 16-byte block ending in 11 keeps its
  // first 5 bytes. The bounds below keep the subtraction from wrapping.
  const size_t pad = static_cast<unsigned char>(plain.back());
  if (pad > plain.size()) return Fail("buffer is too short for padding");
  if (pad == 0) return Fail("padding must be at least one byte");
  plain.resize(plain.size() - pad);
  return plain;
}

Result<Element> CBC::Encrypt(const Key& key, std::string_view plain,
                             std::optional<std::string>) const {
  auto k = PlainKey(key, key_size_);
  if (!k) return Fail(k.error());
  auto data = EncryptedData(algorithm_);
  if (!data) return Fail(data.error());
  const EVP_CIPHER* cipher = cipher_();
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  // Between 1 and the block size, so there is always a byte for the count. With 16-byte blocks, 5
  // bytes of text get 11 bytes of padding (ten zeros, then 11), and 16 bytes of text get a whole
  // extra block.
  const size_t pad = block - plain.size() % block;
  std::string padded(plain);
  padded.append(pad - 1, '\0');
  padded += static_cast<char>(pad);
  auto iv = detail::RandomBytes(block);
  if (!iv) return Fail(iv.error());
  // The output is the IV followed by the ciphertext, which is written in place after it.
  std::string out = *iv;
  out.resize(block + padded.size());
  unsigned char* dst = reinterpret_cast<unsigned char*>(out.data()) + block;
  CtxPtr ctx = NewCtx();
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, U(*k), U(*iv)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &n, U(padded), static_cast<int>(padded.size())) != 1) {
    return Fail(CipherFailure());
  }
  AddCipherValue(*data, out);
  return data;
}

namespace {
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
}  // namespace

Result<std::string> GCM::Decrypt(const Key& key, const Element& element) const {
  auto k = DataKey(key, element, key_size_);
  if (!k) return Fail(k.error());
  auto text = detail::CipherValue(element);
  if (!text) return Fail(text.error());
  // Exactly 28 bytes are allowed and stand for an empty plaintext.
  if (text->size() < kNonceSize + kTagSize) {
    return Fail("ciphertext too short for the nonce and the tag");
  }
  const std::string_view nonce = std::string_view(*text).substr(0, kNonceSize);
  const std::string_view body =
      std::string_view(*text).substr(kNonceSize, text->size() - kNonceSize - kTagSize);
  // A copy rather than a view, because the control call below takes a non-const pointer.
  std::string tag = text->substr(text->size() - kTagSize);
  std::string plain(body.size(), '\0');
  CtxPtr ctx = NewCtx();
  int n = 0, last = 0;
  unsigned char end[16];
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The expected tag must be set before the Final call that compares it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher_(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(*k), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(plain), &n, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1) {
    return Fail(CipherFailure());
  }
  // Update has already filled the buffer, but the plaintext counts only once this tag check
  // succeeds, so it is not returned before.
  if (EVP_DecryptFinal_ex(ctx.get(), end, &last) != 1) {
    // Called for its side effect of emptying OpenSSL's error queue; the text is dropped.
    detail::OpenSslError("");
    return Fail("cipher: message authentication failed");
  }
  return plain;
}

Result<Element> GCM::Encrypt(const Key& key, std::string_view plain,
                             std::optional<std::string> nonce) const {
  auto k = PlainKey(key, key_size_);
  if (!k) return Fail(k.error());
  // A nonce from the caller must not repeat under the same key, since GCM loses its guarantees
  // then. Without one, a random nonce is drawn below.
  if (nonce && nonce->size() != kNonceSize) {
    return Failf("GCM nonce must be {} bytes, not {}", kNonceSize, nonce->size());
  }
  auto data = EncryptedData(algorithm_);
  if (!data) return Fail(data.error());
  std::string n12;
  if (nonce) {
    n12 = *nonce;
  } else {
    auto fresh = detail::RandomBytes(kNonceSize);
    if (!fresh) return Fail(fresh.error());
    n12 = std::move(*fresh);
  }
  std::string out = n12;
  // Room for all three parts: 5 bytes of plaintext give 12 + 5 + 16 = 33 bytes.
  out.resize(kNonceSize + plain.size() + kTagSize);
  unsigned char* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  CtxPtr ctx = NewCtx();
  int n = 0, last = 0;
  unsigned char end[16];
  // The tag exists only after the Final call, so it is fetched last and written directly behind
  // the ciphertext. Final itself produces no bytes in GCM mode.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher_(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(*k), U(n12)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &n, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), end, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) != 1) {
    return Fail(CipherFailure());
  }
  AddCipherValue(*data, out);
  return data;
}

}  // namespace tavix::saml::xmlenc
