/*
 * Builds X.509 certificates in memory with OpenSSL and writes each with its key as PEM files. The
 * CA and its leaves take the same path: NewKey, NewCert for the fixed fields, AddExtension, then
 * Sign, and last the PEM encoding. The order matters, since some extensions are computed from keys
 * already in the certificates and the signature covers everything before it. The shared set is
 * built once per process on first use, and its folder goes away at normal exit.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tavix::testing {
namespace {

// Adds the oldest error in OpenSSL's queue for this thread, or nothing when the queue is empty.
// Callers rely on it not returning: they use their pointers right after the check.
[[noreturn]] void Fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error("test CA: " + what + (code != 0 ? std::string(": ") + buf : ""));
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("key generation failed");
  return KeyPtr(key);
}

// Runs a PEM writer on a memory BIO and returns the text. `object` loses its type on the way, so
// the lambda passed as `write` must cast it back to the type its caller handed in.
std::string ToPem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (write(bio, object) != 1) {
    BIO_free(bio);
    Fail("PEM encoding failed");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  return ToPem([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
}

// With no cipher and no passphrase the PKCS#8 key is written unencrypted, so servers and tools can
// load it without a prompt.
std::string KeyPem(EVP_PKEY* key) {
  return ToPem(
      [](BIO* b, void* k) {
        return PEM_write_bio_PKCS8PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                             nullptr, nullptr);
      },
      key);
}

// Parses `value` in the syntax of OpenSSL's configuration files. The context supplies the
// certificates that "hash" and "keyid:always" are computed from, so the subject's public key must
// be set and the issuer must already have its key identifier. X509_add_ext stores a copy, which is
// why `ext` is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate; the caller adds the extensions and signs it. A null `issuer`
// makes it self-issued, with its own subject as issuer name.
CertPtr NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  CertPtr cert(X509_new());
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within eight bytes in DER, where a set top bit would
  // need a leading zero byte: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from a day ago, so clocks a little apart do not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  // 86400 * 365 * 5 = 157,680,000 seconds from now, about five years.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365 * 5);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Tavix Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // `name` points into the certificate, so the subject must be complete before it is copied as the
  // issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Must come last: a later change to the certificate would make the signature wrong. X509_sign
// returns the signature's size, and 0 on failure.
void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) Fail("signing failed");
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("test CA: cannot write " + path.string());
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct TestCa::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCa::TestCa(std::filesystem::path dir) : dir_(std::move(dir)), keys_(std::make_unique<Keys>()) {
  static std::atomic<int> counter{0};
  std::filesystem::create_directories(dir_);
  keys_->key = NewKey();
  // Process id and counter give each CA its own subject, such as "Tavix Test CA 4711-0" and then
  // "4711-1". Issuers are looked up by name, so CAs with equal names could be confused.
  std::string name = "Tavix Test CA " + std::to_string(getpid()) + "-" + std::to_string(counter++);
  keys_->cert = NewCert(keys_->key.get(), name, nullptr);
  X509* c = keys_->cert.get();
  AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // Leaves copy this identifier into their authority key identifier; without it "keyid:always" in
  // Issue fails.
  AddExtension(c, c, NID_subject_key_identifier, "hash");
  Sign(c, keys_->key.get());
  ca_.cert_pem = CertPem(c);
  ca_.key_pem = KeyPem(keys_->key.get());
  ca_.cert_file = dir_ / "ca.crt";
  ca_.key_file = dir_ / "ca.key";
  WriteFile(ca_.cert_file, ca_.cert_pem);
  WriteFile(ca_.key_file, ca_.key_pem);
}

// Defaulted here, where Keys is complete, as the unique_ptr needs to delete it.
TestCa::~TestCa() = default;

// Makes a fresh key and a leaf signed with the CA's key. `server` chooses the one extended key
// usage, so a leaf serves one side of TLS only. A stem used twice overwrites the earlier files.
TestCert TestCa::Issue(const std::string& stem, const std::string& common_name,
                       const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses, bool server) {
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), common_name, keys_->cert.get());
  X509* c = cert.get();
  X509* ca = keys_->cert.get();
  AddExtension(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(c, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(c, ca, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  AddExtension(c, ca, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(c, ca, NID_subject_alt_name, san);
  Sign(c, keys_->key.get());
  TestCert out;
  out.cert_pem = CertPem(c);
  out.key_pem = KeyPem(key.get());
  out.cert_file = dir_ / (stem + ".crt");
  out.key_file = dir_ / (stem + ".key");
  WriteFile(out.cert_file, out.cert_pem);
  WriteFile(out.key_file, out.key_pem);
  return out;
}

TestCert TestCa::IssueServer(const std::string& stem, const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses) {
  std::string cn = !dns_names.empty()      ? dns_names.front()
                   : !ip_addresses.empty() ? ip_addresses.front()
                                           : stem;
  return Issue(stem, cn, dns_names, ip_addresses, true);
}

TestCert TestCa::IssueClient(const std::string& stem, const std::string& common_name) {
  return Issue(stem, common_name, {}, {}, false);
}

namespace {

struct SharedPki {
  std::filesystem::path dir;
  std::unique_ptr<TestCa> ca;
  std::unique_ptr<TestPki> pki;
};

SharedPki* MakeShared() {
  char tmpl[] = "/tmp/tavix-ca-XXXXXX";
  char* made = mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("test CA: mkdtemp failed");
  // Not deleted, so the reference to the CA inside TestPki stays valid until the process ends.
  auto* shared = new SharedPki;
  shared->dir = made;
  shared->ca = std::make_unique<TestCa>(shared->dir);
  TestCa& ca = *shared->ca;
  // libldap checks a server reached as "localhost" against the machine's own
  // name, so the localhost certificate carries that name too.
  std::vector<std::string> local_names = {"localhost"};
  // The last byte is kept out of the call and stays zero, so a cut-off name is still terminated.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != 0 && std::string(host) != "localhost") {
    local_names.emplace_back(host);
  }
  shared->pki.reset(new TestPki{ca, ca.IssueServer("localhost", local_names, {"127.0.0.1"}),
                                ca.IssueServer("other-name", {kOtherTestHost}),
                                ca.IssueClient("client", "tavix-client")});
  // Static because the atexit handler cannot capture. It is constructed before the handler is
  // registered, so at exit the handler runs before the path is destroyed.
  static std::filesystem::path to_remove;
  to_remove = shared->dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(to_remove, ec);
  });
  return shared;
}

}  // namespace

// The static makes concurrent first calls wait for one MakeShared; if that throws, the next call
// tries again.
const TestPki& SharedTestPki() {
  static SharedPki* shared = MakeShared();
  return *shared->pki;
}

}  // namespace tavix::testing
