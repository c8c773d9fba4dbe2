#include "lib/cert/cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <regex>

#include "lib/ciphers/openssl_cli_testing.h"

namespace tavix::cert {
namespace TAVIX_TEST_UNIT {

CertAndKey MustCreate(const Certificate& parent, const PrivateKey& parent_key,
                      const CertInformation& info) {
  auto made = CreateCRT(parent, parent_key, info);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made ? *made : CertAndKey{};
}

Certificate MustParse(const std::string& pem) {
  auto cert = ParseCert(pem);
  EXPECT_TRUE(cert.has_value()) << cert.error().Text();
  return cert ? *cert : nullptr;
}

PrivateKey MustKey(const std::string& pem) {
  auto key = ParsePrivateKey(pem);
  EXPECT_TRUE(key.has_value()) << key.error().Text();
  return key ? *key : nullptr;
}

CertInformation LeafInfo() {
  CertInformation info;
  info.Country = {"DE"};
  info.Organization = {"Example Org"};
  info.OrganizationalUnit = {"Unit A", "Unit B"};
  info.EmailAddress = {"one@example.com", "two@example.com"};
  info.Province = {"Berlin"};
  info.Locality = {"Berlin"};
  info.CommonName = "leaf.example.com";
  info.Names = {{"serialNumber", "42"}};
  return info;
}

std::vector<std::string> EmailNames(X509* x) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_EMAIL) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.rfc822Name)),
                     ASN1_STRING_length(gn->d.rfc822Name));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<int> ExtendedUsages(X509* x) {
  std::vector<int> out;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i) {
    out.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  }
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

std::string NameText(const X509_NAME* name) {
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof(buf));
  return buf;
}

// Checks what every created certificate carries.
void ExpectCommonShape(X509* x, bool is_ca) {
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(ExtendedUsages(x), (std::vector<int>{NID_client_auth, NID_server_auth}));
  EXPECT_EQ(X509_check_ca(x) != 0, is_ca);
  auto* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr) << "basic constraints are always present";
  EXPECT_EQ(bc->ca != 0, is_ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get0_subject_key_id(x) != nullptr, is_ca);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  uint64_t value = 0;
  EXPECT_NE(serial->type, V_ASN1_NEG_INTEGER);
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&value, serial), 1);
  EXPECT_LT(value, uint64_t{1} << 63);

  EVP_PKEY* pub = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);

  // Valid from now until the same date and time 20 years on.
  std::tm from{}, until{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x), &from), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &until), 1);
  EXPECT_LE(std::abs(timegm(&from) - std::time(nullptr)), 60);
  from.tm_year += 20;
  EXPECT_EQ(timegm(&from), timegm(&until));
}

TEST(CreateCRTTest, SelfSignedCertificate) {
  for (const bool is_ca : {true, false}) {
    SCOPED_TRACE(is_ca ? "CA" : "not a CA");
    CertInformation info = LeafInfo();
    info.IsCA = is_ca;
    CertAndKey made = MustCreate(nullptr, nullptr, info);
    Certificate cert = MustParse(made.cert_pem);
    ASSERT_TRUE(cert);
    ExpectCommonShape(cert.get(), is_ca);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())),
              0);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
    EXPECT_EQ(EmailNames(cert.get()), info.EmailAddress);
    EXPECT_EQ(NameText(X509_get_subject_name(cert.get())),
              "/C=DE/ST=Berlin/L=Berlin/O=Example Org/OU=Unit A/OU=Unit B/CN=leaf.example.com/"
              "serialNumber=42");
    PrivateKey key = MustKey(made.key_pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  }
}

TEST(CreateCRTTest, SignedByParentOnlyWithParentKey) {
  CertAndKey ca = MustCreate(nullptr, nullptr, GetCertInformation());
  Certificate ca_cert = MustParse(ca.cert_pem);
  PrivateKey ca_key = MustKey(ca.key_pem);
  ASSERT_TRUE(ca_cert && ca_key);

  CertAndKey leaf = MustCreate(ca_cert, ca_key, LeafInfo());
  Certificate leaf_cert = MustParse(leaf.cert_pem);
  ASSERT_TRUE(leaf_cert);
  ExpectCommonShape(leaf_cert.get(), false);
  EXPECT_EQ(
      X509_NAME_cmp(X509_get_issuer_name(leaf_cert.get()), X509_get_subject_name(ca_cert.get())),
      0);
  EXPECT_EQ(X509_verify(leaf_cert.get(), X509_get0_pubkey(ca_cert.get())), 1);
  EXPECT_NE(X509_verify(leaf_cert.get(), X509_get0_pubkey(leaf_cert.get())), 1);
  // The chain also verifies with the openssl command line.
  testing::TempDir dir;
  testing::WriteFile(dir.File("ca.pem"), ca.cert_pem);
  testing::WriteFile(dir.File("leaf.pem"), leaf.cert_pem);
  auto verify = testing::RunCommand(
      {"openssl", "verify", "-CAfile", dir.File("ca.pem"), dir.File("leaf.pem")});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;

  // A parent certificate without its key gives a self-signed certificate.
  Certificate alone = MustParse(MustCreate(ca_cert, nullptr, LeafInfo()).cert_pem);
  ASSERT_TRUE(alone);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(alone.get()), X509_get_issuer_name(alone.get())),
            0);
  EXPECT_EQ(X509_verify(alone.get(), X509_get0_pubkey(alone.get())), 1);
}

TEST(CreateCRTTest, KeyIsPkcs1UnderPrivateKeyLabel) {
  CertAndKey made = MustCreate(nullptr, nullptr, GetCertInformation());
  const std::string& pem = made.key_pem;
  ASSERT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  ASSERT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n")) << pem;
  // Base64 lines of 64 characters, the last one possibly shorter.
  std::string body = pem.substr(28, pem.size() - 28 - 26);
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    if (end + 1 < body.size()) {
      EXPECT_EQ(end - start, 64u);
    }
    start = end + 1;
  }

  // The body is an RSAPrivateKey (PKCS#1): a sequence of version 0 and then
  // the modulus as an integer, where PKCS#8 would have an algorithm sequence.
  testing::TempDir dir;
  testing::WriteFile(dir.File("key.b64"), body);
  auto res = testing::RunCommand(
      {"openssl", "base64", "-d", "-in", dir.File("key.b64"), "-out", dir.File("key.der")});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  const std::string der = testing::ReadFile(dir.File("key.der"));
  ASSERT_GT(der.size(), 10u);
  EXPECT_EQ(testing::Hex(der.substr(0, 2)), "3082") << "a long-form sequence";
  EXPECT_EQ(testing::Hex(der.substr(4, 4)), "02010002") << "version 0, then an integer";
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(rsa), 2048);
  EVP_PKEY_free(rsa);
}

TEST(ParseCertTest, RefusesWhatIsNotACertificate) {
  CertAndKey made = MustCreate(nullptr, nullptr, GetCertInformation());
  const std::string garbled = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "Failed to decode PEM block containing the certificate"},
      {"key first", made.key_pem + made.cert_pem,
       "Failed to decode PEM block containing the certificate"},
      {"not PEM", "hello", "Failed to decode PEM block containing the certificate"},
      {"bad DER", garbled, "Failed to parse certificate: "},
  };
  for (const auto& c : cases) {
    auto res = ParseCert(c.text);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_TRUE(res.error().Text().starts_with(c.error)) << c.name << ": " << res.error().Text();
  }
  // Text after the first block, or before it, does not matter.
  EXPECT_TRUE(ParseCert("leading text\n" + made.cert_pem + made.key_pem).has_value());
}

TEST(GetFingerprintTest, IsColonSeparatedUpperCaseSha1) {
  CertAndKey made = MustCreate(nullptr, nullptr, GetCertInformation());
  Certificate cert = MustParse(made.cert_pem);
  ASSERT_TRUE(cert);
  const std::string fp = GetFingerprint(*cert);
  EXPECT_EQ(fp.size(), 59u);
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){19}[0-9A-F]{2}"))) << fp;
  testing::TempDir dir;
  testing::WriteFile(dir.File("c.pem"), made.cert_pem);
  auto res = testing::RunCommand(
      {"openssl", "x509", "-in", dir.File("c.pem"), "-noout", "-fingerprint", "-sha1"});
  EXPECT_NE(res.output.find(fp), std::string::npos) << res.output;
}

TEST(IsDomainMatchTest, Table) {
  struct Case {
    const char* host;
    const char* name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a.example.com", "*.example.com", true},
      {"a.b.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"a.evilexample.com", "*.example.com", false},
      {"evilexample.com", "*.example.com", false},
      {".example.com", "*.example.com", false},
      {"A.example.com", "*.example.com", true},
      {"a.Example.com", "*.example.com", false},
      {"example.com", "example.com", true},
      {"Example.com", "example.com", false},
      {"example.com ", "example.com", false},
      {"a.example.com", "a.*.com", false},
      {"anything", "*.", false},
      {"a.", "*.", false},
      {"*.example.com", "*.example.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDomainMatch(c.host, c.name), c.match) << c.host << " vs " << c.name;
  }
}

}  // namespace
}  // namespace tavix::cert
