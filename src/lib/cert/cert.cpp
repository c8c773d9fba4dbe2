/*
 * Issues RSA certificates and reads certificates and keys back through OpenSSL. CreateCRT fills
 * one X509 object step by step with the helpers of the unnamed namespace, signs it after the last
 * field is set, then writes certificate and key as PEM text. ParseCert and ParsePrivateKey go the
 * other way: first PEM block, label check, DER decoder. Smart pointers release OpenSSL objects on
 * early returns, and failures come back as errors, mostly with a reason taken from OpenSSL's error
 * queue.
 */
#include "lib/cert/cert.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>

#include "lib/strings/hex.h"

namespace tavix::cert {
namespace {

constexpr int kRsaBits = 2048;
constexpr int kValidityYears = 20;

// The free function is a template argument, so the deleter has no state and the unique_ptr stays
// as small as a raw pointer.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// OPENSSL_free is a macro and has no address to pass to Deleter, hence this function.
void FreeOpenSsl(unsigned char* p) { OPENSSL_free(p); }
using OpenSslBytes = std::unique_ptr<unsigned char, Deleter<unsigned char, FreeOpenSsl>>;

// The deleter is given here because the shared_ptr type does not carry it. A null `x` gives a
// pointer that tests false, so callers wrap first and check afterwards.
Certificate WrapCert(X509* x) { return Certificate(x, X509_free); }
PrivateKey WrapKey(EVP_PKEY* k) { return PrivateKey(k, EVP_PKEY_free); }

// The reason of the most recent OpenSSL failure, clearing the queue.
std::string OpenSslReason() {
  // Takes the oldest queued entry; the clear then drops the rest, so they cannot be blamed for a
  // later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

Error OpenSslError(std::string_view what) { return Error::Newf("{}: {}", what, OpenSslReason()); }

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text must be copied before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The first PEM block of `text`: its label and body.
struct PemBlock {
  std::string name;
  std::string body;
};
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  // The BIO reads `text` in place without copying it; the explicit length means no terminating
  // null is needed.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool ok = bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  // A text without a PEM block leaves an entry in the error queue, which would otherwise surface
  // as the reason of the next failure.
  ERR_clear_error();
  std::optional<PemBlock> out;
  if (ok)
    out = PemBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  // The block was copied above, so the buffers can go; OPENSSL_free accepts null, which covers the
  // failed read.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

Status AddEntries(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    // The final -1, 0 appends the value as a new component, so the subject keeps the order of the
    // calls. OpenSSL also applies its length limits for the attribute: a country must have two
    // characters, so "US" passes and "USA" fails.
    if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(v.data()),
                                   static_cast<int>(v.size()), -1, 0) != 1) {
      return Fail(OpenSslError(fmt::format("subject {} \"{}\"", OBJ_nid2sn(nid), v)));
    }
  }
  return Ok();
}

Result<NamePtr> BuildSubject(const CertInformation& info) {
  NamePtr name(X509_NAME_new());
  if (!name) return Fail(OpenSslError("subject"));
  // Pairs hold pointers, so the lists are not copied; the order here is the order in the encoded
  // subject.
  for (const auto& [nid, values] : {std::pair{NID_countryName, &info.Country},
                                    {NID_stateOrProvinceName, &info.Province},
                                    {NID_localityName, &info.Locality},
                                    {NID_organizationName, &info.Organization},
                                    {NID_organizationalUnitName, &info.OrganizationalUnit}}) {
    if (auto st = AddEntries(name.get(), nid, *values); !st) return Fail(st.error());
  }
  if (!info.CommonName.empty()) {
    if (auto st = AddEntries(name.get(), NID_commonName, {info.CommonName}); !st) {
      return Fail(st.error());
    }
  }
  for (const auto& attr : info.Names) {
    // The 0 lets OpenSSL look up names as well as dotted identifiers; a name it does not know
    // gives null.
    std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>> obj(
        OBJ_txt2obj(attr.type.c_str(), 0));
    if (!obj) return Failf("unknown subject attribute type \"{}\"", attr.type);
    if (X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(attr.value.data()),
                                   static_cast<int>(attr.value.size()), -1, 0) != 1) {
      return Fail(OpenSslError(fmt::format("subject attribute \"{}\"", attr.type)));
    }
  }
  return name;
}

// A non-negative serial below 2^63 from the cryptographic source.
Status SetRandomSerial(X509* x) {
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial)) != 1) {
    return Fail(OpenSslError("serial number"));
  }
  // Clearing the top bit turns 0xFFFFFFFFFFFFFFFF into 0x7FFFFFFFFFFFFFFF. The DER integer then
  // fits in 8 bytes, with no leading zero byte to keep it positive.
  serial &= ~(uint64_t{1} << 63);
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) != 1) {
    return Fail(OpenSslError("serial number"));
  }
  return Ok();
}

// From now to the same calendar date and time 20 years later.
Status SetValidity(X509* x) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Only the year field moves, and timegm normalises the result: 29 February 2080 would become 1
  // March 2100, as 2100 is no leap year. gmtime_r and timegm both work in UTC, so the local time
  // zone has no effect.
  tm.tm_year += kValidityYears;
  const std::time_t until = timegm(&tm);
  if (!ASN1_TIME_set(X509_getm_notBefore(x), now) || !ASN1_TIME_set(X509_getm_notAfter(x), until)) {
    return Fail(OpenSslError("validity"));
  }
  return Ok();
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so `ext` is still freed here.
Status AddExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
    return Fail(OpenSslError(fmt::format("extension {}", OBJ_nid2sn(nid))));
  }
  return Ok();
}

// Builds the names as structures, not configuration text, so a comma in an address is not read as
// a separator. An empty list adds no extension.
Status AddEmailNames(X509* x, const std::vector<std::string>& emails) {
  if (emails.empty()) return Ok();
  GenNamesPtr names(sk_GENERAL_NAME_new_null());
  for (const auto& e : emails) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    // Until they are joined below, `gn` and `s` have separate owners, so a failure frees both;
    // either may be null.
    if (!gn || !s || ASN1_STRING_set(s, e.data(), static_cast<int>(e.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(s);
      return Fail(OpenSslError("e-mail alternative name"));
    }
    // From here `gn` owns `s`, and the push passes `gn` to the list; neither may be freed
    // separately afterwards.
    GENERAL_NAME_set0_value(gn, GEN_EMAIL, s);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  // Encodes the list into `x`, leaving `names` to free its own memory. X509V3_ADD_DEFAULT fails if
  // the extension is already present.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(OpenSslError("e-mail alternative names"));
  }
  return Ok();
}

// The RSA key as a PKCS#1 DER body under the label "PRIVATE KEY".
Result<std::string> KeyPem(EVP_PKEY* key) {
  // EVP_PKEY_KEYPAIR includes the private numbers; "type-specific" selects the algorithm's own
  // structure instead of PKCS#8.
  std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  // A null `der` asks the encoder to allocate the buffer, which `owned` takes over after success.
  unsigned char* der = nullptr;
  size_t der_len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &der, &der_len) != 1) {
    return Fail(OpenSslError("encode key"));
  }
  OpenSslBytes owned(der);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "PRIVATE KEY", "", der, static_cast<long>(der_len)) <= 0) {
    return Fail(OpenSslError("write key"));
  }
  return BioText(bio.get());
}

Result<std::string> CertPem(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return Fail(OpenSslError("write certificate"));
  return BioText(bio.get());
}

}  // namespace

Result<CertAndKey> CreateCRT(const Certificate& parent, const PrivateKey& parent_key,
                             const CertInformation& info) {
  Certificate x = WrapCert(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1)
    return Fail(OpenSslError("certificate"));
  if (auto st = SetRandomSerial(x.get()); !st) return Fail(st.error());
  auto subject = BuildSubject(info);
  if (!subject) return Fail(subject.error());
  // Must come before the issuer step, which for a self-signed certificate reads this name back
  // from `x`.
  if (X509_set_subject_name(x.get(), subject->get()) != 1) return Fail(OpenSslError("subject"));
  if (auto st = SetValidity(x.get()); !st) return Fail(st.error());

  PrivateKey key = WrapKey(EVP_RSA_gen(kRsaBits));
  if (!key) return Fail(OpenSslError("generate RSA key"));
  // The "hash" key identifier below is computed from this public key, so it has to be set first.
  if (X509_set_pubkey(x.get(), key.get()) != 1) return Fail(OpenSslError("public key"));

  // A parent certificate without its key, or a key without its certificate, leads to self-signing,
  // not to an error.
  const bool by_parent = parent && parent_key;
  X509* issuer = by_parent ? parent.get() : x.get();
  EVP_PKEY* signer = by_parent ? parent_key.get() : key.get();
  if (X509_set_issuer_name(x.get(), X509_get_subject_name(issuer)) != 1) {
    return Fail(OpenSslError("issuer"));
  }

  X509V3_CTX ctx;
  // `ctx` starts uninitialised. This call sets it up without a configuration database, and the
  // next one names the issuer and subject certificates that extension values may refer to.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x.get(), nullptr, nullptr, 0);
  if (auto st = AddExtension(x.get(), &ctx, NID_basic_constraints,
                             info.IsCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
      !st) {
    return Fail(st.error());
  }
  if (auto st = AddExtension(x.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign");
      !st) {
    return Fail(st.error());
  }
  if (auto st = AddExtension(x.get(), &ctx, NID_ext_key_usage, "clientAuth,serverAuth"); !st) {
    return Fail(st.error());
  }
  if (info.IsCA) {
    if (auto st = AddExtension(x.get(), &ctx, NID_subject_key_identifier, "hash"); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = AddEmailNames(x.get(), info.EmailAddress); !st) return Fail(st.error());

  // The signature covers the fields as they stand now, so any new field or extension belongs above
  // this line. X509_sign returns the signature size, or 0 on failure.
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return Fail(OpenSslError("sign certificate"));

  auto cert_pem = CertPem(x.get());
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = KeyPem(key.get());
  if (!key_pem) return Fail(key_pem.error());
  return CertAndKey{std::move(*cert_pem), std::move(*key_pem)};
}

CertInformation GetCertInformation() {
  CertInformation info;
  info.Country = {"US"};
  info.Organization = {"Tavix"};
  info.OrganizationalUnit = {"Tavix Directory"};
  info.EmailAddress = {"directory@tavix.example"};
  info.Province = {"California"};
  info.Locality = {"San Jose"};
  info.CommonName = "directory@tavix.example";
  info.IsCA = true;
  return info;
}

// Later blocks are not searched: a text with the private key first and the certificate second is
// refused.
Result<Certificate> ParseCert(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block || block->name != "CERTIFICATE") {
    return Fail("Failed to decode PEM block containing the certificate");
  }
  return ParseCertDer(block->body);
}

Result<Certificate> ParseCertDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Certificate cert = WrapCert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Failf("Failed to parse certificate: {}", OpenSslReason());
  // d2i_X509 moves `p` past the bytes it consumed. For a 900-byte certificate followed by one
  // newline, `p` stops at 900 of 901 and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("Failed to parse certificate: trailing data");
  }
  return cert;
}

Result<PrivateKey> ParsePrivateKey(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block || (block->name != "PRIVATE KEY" && block->name != "RSA PRIVATE KEY")) {
    return Fail("Failed to decode PEM block containing the private key");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block->body.data());
  // Accepts PKCS#8 and the key's own (PKCS#1) structure alike.
  PrivateKey key = WrapKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->body.size())));
  if (!key) return Failf("Failed to parse private key: {}", OpenSslReason());
  return key;
}

// The 20 digest bytes give 40 hex digits and 19 colons, 59 characters; bytes 0x0A, 0xFF start the
// text as "0A:FF".
std::string GetFingerprint(const X509& cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(&cert, EVP_sha1(), md, &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out += ':';
    strings::AppendHex(out, std::string_view(reinterpret_cast<const char*>(md + i), 1),
                       strings::HexCase::kUpper);
  }
  return out;
}

std::vector<std::string> GetDNSNames(const X509& cert) {
  std::vector<std::string> out;
  // Decodes the extension into a new list owned here. Null, for instance when the certificate has
  // no such extension, gives an empty result.
  GenNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // `d` is a union, so dNSName may be read only for this type; e-mail names such as
    // AddEmailNames writes are skipped.
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  return out;
}

bool IsDomainMatch(std::string_view host, std::string_view name) {
  if (name.starts_with("*.")) {
    // The wildcard stands for whole labels: the host ends with "." and the
    // rest, with something before that dot.
    std::string_view suffix = name.substr(1);  // ".rest"
    // For "*.example.com" the suffix is ".example.com", 12 characters: "a.example.com" has 13 and
    // matches, while "example.com" is too short and "badexample.com" lacks the dot. The first test
    // rejects a bare "*.".
    return suffix.size() > 1 && host.size() > suffix.size() && host.ends_with(suffix);
  }
  return host == name;
}

}  // namespace tavix::cert
