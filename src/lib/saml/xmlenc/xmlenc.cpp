/*
 * Holds the registry of algorithms, the entry point that decrypts an element by its algorithm URI,
 * and the helpers the ciphers share. Decrypt reads the URI from EncryptionMethod, looks up the
 * decrypter and hands over the key and the element; a data cipher may come back here to unwrap its
 * key. Access to the registry goes through Filled, which enters the built-in algorithms first, and
 * a lock guards the tables afterwards. The detail functions find child elements, decode cipher
 * text, draw random bytes and collect OpenSSL errors.
 */
#include "lib/saml/xmlenc/xmlenc.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "lib/saml/xmlenc/detail.h"
#include "lib/strings/base64.h"
#include "lib/strings/hex.h"
#include "lib/utils/random.h"

namespace tavix::saml::xmlenc {
namespace detail {

// Follows the first matching child at each level and never goes back: if the first CipherData has
// no CipherValue, a second CipherData is not tried. An empty path gives the element itself, and
// the result points into the caller's tree.
const Element* FindPath(const Element& e, std::string_view path) {
  const Element* at = &e;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    // "KeyInfo/EncryptedKey" is split into "KeyInfo" and the rest "EncryptedKey". The next round
    // finds no slash, takes the whole rest as the name and leaves an empty path, which ends the
    // loop.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    const Element* next = nullptr;
    for (const Element* c : at->ChildElements()) {
      if (c->tag == name) {
        next = c;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

std::string LeadingText(const Element& e) {
  std::string out;
  for (const auto& c : e.children) {
    // Text behind a child element or another non-text node is left out: "ab", a comment, "cd"
    // gives "ab".
    if (c.kind != Node::Kind::kText) break;
    out += c.text;
  }
  const size_t first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of(" \t\r\n");
  return out.substr(first, last - first + 1);
}

Result<std::string> CipherValue(const Element& e) {
  const Element* value = FindPath(e, "CipherData/CipherValue");
  if (value == nullptr) {
    return Fail("cannot find CipherData element containing a CipherValue element");
  }
  // Line breaks inside the base64 text are accepted, since encoders often wrap long values.
  auto bytes = strings::Base64DecodeSkippingLineBreaks(LeadingText(*value));
  if (!bytes) return Fail("illegal base64 data in CipherValue");
  return std::move(*bytes);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto s = utils::FillSecureRandom(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!s) return Fail(s.error());
  return out;
}

// The underscore is needed because an XML ID may not start with a digit, which a hexadecimal
// number can.
Result<std::string> NewId() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  return "_" + strings::LowerHex(*bytes);
}

Element Declared(std::string qualified, std::string_view prefix, std::string_view ns) {
  Element e(std::move(qualified));
  e.Set("xmlns:" + std::string(prefix), std::string(ns));
  return e;
}

Element TextChild(std::string qualified, std::string text) {
  Element e(std::move(qualified));
  e.AddText(std::move(text));
  return e;
}

// ERR_get_error takes the oldest entry, usually the root cause, and the rest of this thread's
// queue is thrown away. Some callers use it only for that clearing and ignore the text.
std::string OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error KeyTypeError(std::string_view kind) {
  return Error(std::make_shared<IncorrectKeyType>(std::string(kind)));
}

}  // namespace detail

std::string IncorrectKeyLength::Text() const {
  return fmt::format("expected key to be {} bytes", length_);
}

Result<PrivateKey> ParsePrivateKeyPem(std::string_view pem) {
  // The BIO reads straight from the caller's memory without copying it, which is fine as it does
  // not outlive this function.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Fail(detail::OpenSslError("invalid private key"));
  // The shared pointer takes over the key and frees it with its last copy. The kind of key is not
  // checked here; RSA::Decrypt refuses one that is not RSA.
  return PrivateKey{std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

// Reads the first certificate in the text; further ones are ignored.
Result<Certificate> ParseCertificatePem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return Fail(detail::OpenSslError("invalid certificate"));
  return Certificate{std::shared_ptr<X509>(cert, X509_free)};
}

namespace {

// Pairs an algorithm URI with an OpenSSL digest function, which is called on each Hash request
// instead of once at construction.
class digestMethod final : public DigestMethod {
 public:
  digestMethod(std::string algorithm, const EVP_MD* (*hash)())
      : algorithm_(std::move(algorithm)), hash_(hash) {}
  std::string Algorithm() const override { return algorithm_; }
  const evp_md_st* Hash() const override { return hash_(); }

 private:
  std::string algorithm_;
  const EVP_MD* (*hash_)();
};

// Many lookups may run at once, while a registration holds the lock alone. The transparent
// comparator lets the maps be searched by string_view without building a string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Decrypter>, std::less<>> decrypters;  // guarded by mu
  std::map<std::string, std::shared_ptr<const DigestMethod>, std::less<>> digests;  // guarded by mu
};

// Built on first use, so it is ready even for code that runs during static initialisation. Filled
// is the way in for everyone else, as this table may still be empty.
Registry& Tables() {
  static Registry r;
  return r;
}

void Put(Registry& r, std::shared_ptr<const Decrypter> d) {
  std::unique_lock l(r.mu);
  // The cast alone moves nothing, so the pointer is still intact when its URI is read for the
  // index. An entry with the same URI is replaced.
  r.decrypters[d->Algorithm()] = std::move(d);
}

void Put(Registry& r, std::shared_ptr<const DigestMethod> m) {
  std::unique_lock l(r.mu);
  r.digests[m->Algorithm()] = std::move(m);
}

// The registered algorithms, in their order: the four CBC ciphers, AES-128
// in GCM mode, then RSA-OAEP and RSA PKCS#1 v1.5; the four digests. Filled
// once here rather than by static objects, which the linker may drop from a
// static library.
Registry& Filled() {
  static std::once_flag once;
  Registry& r = Tables();
  std::call_once(once, [&r] {
    Put(r, std::make_shared<digestMethod>("http://www.w3.org/2000/09/xmldsig#sha1", EVP_sha1));
    Put(r, std::make_shared<digestMethod>("http://www.w3.org/2000/09/xmldsig#sha256", EVP_sha256));
    Put(r, std::make_shared<digestMethod>("http://www.w3.org/2000/09/xmldsig#sha512", EVP_sha512));
    Put(r, std::make_shared<digestMethod>("http://www.w3.org/2000/09/xmldsig#ripemd160",
                                          EVP_ripemd160));
    Put(r,
        std::make_shared<CBC>(16, "http://www.w3.org/2001/04/xmlenc#aes128-cbc", EVP_aes_128_cbc));
    Put(r,
        std::make_shared<CBC>(24, "http://www.w3.org/2001/04/xmlenc#aes192-cbc", EVP_aes_192_cbc));
    Put(r,
        std::make_shared<CBC>(32, "http://www.w3.org/2001/04/xmlenc#aes256-cbc", EVP_aes_256_cbc));
    Put(r, std::make_shared<CBC>(24, "http://www.w3.org/2001/04/xmlenc#tripledes-cbc",
                                 EVP_des_ede3_cbc));
    Put(r,
        std::make_shared<GCM>(16, "http://www.w3.org/2009/xmlenc11#aes128-gcm", EVP_aes_128_gcm));
    // OAEP and PKCS1v15 create their default cipher and digest directly. A lookup through Filled
    // from in here would enter the same call_once again and hang.
    Put(r, std::shared_ptr<const Decrypter>(OAEP()));
    Put(r, std::shared_ptr<const Decrypter>(PKCS1v15()));
  });
  return r;
}

}  // namespace

std::shared_ptr<const DigestMethod> detail::NewDigestMethod(std::string algorithm,
                                                            const evp_md_st* (*hash)()) {
  return std::make_shared<digestMethod>(std::move(algorithm), hash);
}

// Going through Filled puts the built-in algorithms in first, so a caller's entry replaces a
// built-in one and is not overwritten by it later.
void RegisterDecrypter(std::shared_ptr<const Decrypter> d) { Put(Filled(), std::move(d)); }

void RegisterDigestMethod(std::shared_ptr<const DigestMethod> m) { Put(Filled(), std::move(m)); }

std::shared_ptr<const Decrypter> FindDecrypter(std::string_view uri) {
  Registry& r = Filled();
  std::shared_lock l(r.mu);
  auto it = r.decrypters.find(uri);
  // Returns a shared copy, so the decrypter stays usable after the lock is released and even after
  // its entry is replaced.
  return it == r.decrypters.end() ? nullptr : it->second;
}

std::shared_ptr<const DigestMethod> FindDigestMethod(std::string_view uri) {
  Registry& r = Filled();
  std::shared_lock l(r.mu);
  auto it = r.digests.find(uri);
  return it == r.digests.end() ? nullptr : it->second;
}

// Null in two cases: the URI is not registered, or it names a decrypter that is not a BlockCipher.
std::shared_ptr<const BlockCipher> FindBlockCipher(std::string_view uri) {
  return std::dynamic_pointer_cast<const BlockCipher>(FindDecrypter(uri));
}

Result<std::string> Decrypt(const Key& key, const Element& element) {
  const Element* method = detail::FindPath(element, "EncryptionMethod");
  if (method == nullptr) {
    return Fail(Error(std::make_shared<CannotFindRequiredElement>("EncryptionMethod")));
  }
  const std::string* uri = method->Get("Algorithm");
  const std::string algorithm = uri != nullptr ? *uri : "";
  // No registry lock is held from here on, so the decrypter can call this function again for a
  // wrapped key.
  auto d = FindDecrypter(algorithm);
  if (!d) return Fail(Error(std::make_shared<AlgorithmNotImplemented>(algorithm)));
  return d->Decrypt(key, element);
}

}  // namespace tavix::saml::xmlenc
