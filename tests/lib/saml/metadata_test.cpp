/*
 * Checks SAML metadata in both directions: an identity provider's settings become a descriptor and
 * its stored text, and XML is read back into descriptors or refused. The fixture creates one
 * certificate for the whole suite, Provider puts it into the settings, and Expected spells out the
 * text that must match byte for byte. A fake clock fixes the validity times. The fixture runs the
 * openssl command and one test runs xmllint, so both must be installed.
 */
#include "lib/saml/metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/strings/base64.h"
#include "support/fake_clock.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavix::saml {
namespace TAVIX_TEST_UNIT {

class MetadataTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture, so the costly RSA key is generated a single
  // time and the tests share the certificate read-only.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("saml-metadata");
    auto r = testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-subj", "/CN=idp.tavix.test", "-days", "2", "-outform", "DER",
                                  "-keyout", dir_->File("idp.key"), "-out", dir_->File("idp.der")});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Binary mode keeps the DER bytes unchanged, since they are later compared in base64 form.
    std::ifstream in(dir_->File("idp.der"), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    der_ = new std::string(bytes.str());
  }
  // Deleting a null pointer does nothing, so this also holds when set-up stopped before der_ was
  // assigned.
  static void TearDownTestSuite() {
    delete dir_;
    delete der_;
  }

  // An empty logout address stands for no logout service. The metadata address contains an
  // ampersand on purpose of the check: it has to appear as &amp; in the entityID attribute.
  IdentityProvider Provider(std::string logout = "") const {
    IdentityProvider p;
    p.CertificateDer = *der_;
    p.MetadataURL = "https://console.tavix.test/api/v1/idp/metadata?a=1&b=2";
    p.SsoURL = "https://console.tavix.test/api/v1/idp/sso";
    p.LogoutURL = std::move(logout);
    return p;
  }

  // The stored text for the certificate, written out by hand.
  static std::string Expected(std::string_view valid_until, std::string_view cache,
                              bool with_logout) {
    // The certificate goes in as one unbroken base64 run, without line breaks or PEM header lines.
    const std::string cert = strings::Base64Encode(*der_);
    // The same block appears under the signing and the encryption key, at the same indentation.
    const std::string key_info =
        "      <KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">\n"
        "        <X509Data xmlns=\"http://www.w3.org/2000/09/xmldsig#\">\n"
        "          <X509Certificate xmlns=\"http://www.w3.org/2000/09/xmldsig#\">" +
        cert +
        "</X509Certificate>\n"
        "        </X509Data>\n"
        "      </KeyInfo>\n";
    std::string s =
        "<EntityDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" validUntil=\"" +
        std::string(valid_until) + "\" cacheDuration=\"" + std::string(cache) +
        "\" entityID=\"https://console.tavix.test/api/v1/idp/metadata?a=1&amp;b=2\">\n"
        "  <IDPSSODescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
        "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n"
        "    <KeyDescriptor use=\"signing\">\n" +
        key_info +
        "    </KeyDescriptor>\n"
        "    <KeyDescriptor use=\"encryption\">\n" +
        key_info;
    // The methods belong to the encryption key only, and their order is part of the compared text.
    // Empty elements are written with a separate end tag, not in the self-closing form.
    for (const char* alg : {"aes128-cbc", "aes192-cbc", "aes256-cbc", "rsa-oaep-mgf1p"}) {
      s += "      <EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#" +
           std::string(alg) + "\"></EncryptionMethod>\n";
    }
    s += "    </KeyDescriptor>\n";
    // The logout service has to stand before NameIDFormat, as the metadata schema fixes the order
    // of these children.
    if (with_logout) {
      s +=
          "    <SingleLogoutService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect\" "
          "Location=\"https://console.tavix.test/logout\"></SingleLogoutService>\n";
    }
    s += "    <NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:transient</NameIDFormat>\n";
    for (const char* binding : {"HTTP-Redirect", "HTTP-POST"}) {
      s += "    <SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:" +
           std::string(binding) +
           "\" Location=\"https://console.tavix.test/api/v1/idp/sso\"></SingleSignOnService>\n";
    }
    // The text ends directly after the last tag, without a newline.
    s += "  </IDPSSODescriptor>\n</EntityDescriptor>";
    return s;
  }

  // Owned by the suite as a whole: set in SetUpTestSuite, freed in TearDownTestSuite, and not to
  // be replaced by a single test.
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string* der_ = nullptr;
};

TEST_F(MetadataTest, StoredFormIsExactValidXmlAndReadsBackEqual) {
  // 2026-12-14T16:33:09.120Z
  testing::FakeClock clock(clock::WallTime(std::chrono::milliseconds(1797265989120)));
  for (bool with_logout : {false, true}) {
    SCOPED_TRACE(with_logout);
    EntityDescriptor d =
        Provider(with_logout ? "https://console.tavix.test/logout" : "").Metadata(clock);
    const std::string text = d.StoredText();
    // With no ValidDuration set, validity is 48 hours: the 14th becomes the 16th at the same time
    // of day. The fraction .120 loses its trailing zero, and the duration stays in hours instead
    // of turning into two days.
    EXPECT_EQ(text, Expected("2026-12-16T16:33:09.12Z", "PT48H", with_logout));

    const std::string file = dir_->File(with_logout ? "with.xml" : "without.xml");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint opens it.
    std::ofstream(file) << text;
    auto lint = testing::RunCommand({"xmllint", "--noout", file});
    EXPECT_EQ(lint.exit_code, 0) << lint.output;

    auto back = EntityDescriptor::UnmarshalXML(text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, d);
    // Comparing the text a second time shows that reading and writing again loses nothing, not
    // even the fraction in validUntil.
    EXPECT_EQ(back->StoredText(), text);
  }
}

TEST_F(MetadataTest, ValidityGivesCacheDurationAndValidUntil) {
  testing::FakeClock clock(clock::WallTime(std::chrono::seconds(1797265989)));
  IdentityProvider p = Provider();
  p.ValidDuration = Duration{90 * Duration::kMinute};
  EntityDescriptor d = p.Metadata(clock);
  // 16:33:09 plus 90 minutes is 18:03:09, and the duration splits into one hour and thirty
  // minutes. A whole second is written without a fraction.
  EXPECT_EQ(d.StoredText(), Expected("2026-12-14T18:03:09Z", "PT1H30M", false));
  // Index 1 is the encryption key, after the signing key at 0. A missing entry makes at() throw,
  // which fails the test.
  EXPECT_EQ(
      d.IDPSSODescriptors.at(0).KeyDescriptors.at(1).KeyInfo.X509Data.X509Certificates.at(0).Data,
      strings::Base64Encode(*der_));
}

TEST(EntityDescriptorTest, DecodingChecksNamesNamespacesAndTimes) {
  // Each row pairs a document with a part of the error it must cause. In the last two the root is
  // right but a child is not: one has no prefix and so no namespace, the other puts KeyInfo into
  // the metadata namespace instead of the signature one.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"<EntityDescriptor entityID=\"x\"/>", "name space"},
      {"<EntitiesDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\"/>",
       "<EntityDescriptor>"},
      {"<EntityDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" validUntil=\"soon\"/>",
       "parsing time \"soon\""},
      {"<EntityDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" cacheDuration=\"P\"/>",
       "invalid duration (P)"},
      {"<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\">"
       "<IDPSSODescriptor/></md:EntityDescriptor>",
       "name space"},
      {"<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\">"
       "<md:IDPSSODescriptor><md:KeyDescriptor><md:KeyInfo/></md:KeyDescriptor>"
       "</md:IDPSSODescriptor></md:EntityDescriptor>",
       "<KeyInfo> in name space http://www.w3.org/2000/09/xmldsig#"},
  };
  for (const auto& [text, message] : bad) {
    auto d = EntityDescriptor::UnmarshalXML(text);
    ASSERT_FALSE(d.has_value()) << text;
    // Only a fragment is searched for, so the wording around it may change freely.
    EXPECT_NE(d.error().Text().find(message), std::string::npos) << d.error().Text();
  }
}

TEST(EntityDescriptorTest, ReadsPrefixedServiceProviderMetadata) {
  const std::string_view text = R"(<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata"
    xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="https://sp.tavix.test" validUntil="2030-01-01T00:00:00">
  <md:SPSSODescriptor AuthnRequestsSigned="true" protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data>
      <ds:X509Certificate>MIIB
AAAA</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:AssertionConsumerService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST"
        Location="https://sp.tavix.test/acs" index="1" isDefault="true"/>
  </md:SPSSODescriptor>
</md:EntityDescriptor>)";
  auto d = EntityDescriptor::UnmarshalXML(text);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->EntityID, "https://sp.tavix.test");
  // The document gives this time without a zone; it is taken as UTC and printed with a Z.
  EXPECT_EQ(RelaxedTime{d->ValidUntil}.String(), "2030-01-01T00:00:00Z");
  // An absent cacheDuration reads as zero, not as an error.
  EXPECT_EQ(d->CacheDuration.nanos, 0);
  ASSERT_EQ(d->SPSSODescriptors.size(), 1u);
  const auto& sp = d->SPSSODescriptors[0];
  EXPECT_EQ(sp.AuthnRequestsSigned, std::optional<bool>(true));
  // An absent flag stays distinct from an explicit false.
  EXPECT_EQ(sp.WantAssertionsSigned, std::nullopt);
  // The line break inside the certificate is kept, so code that decodes this value has to cope
  // with white space.
  EXPECT_EQ(sp.KeyDescriptors.at(0).KeyInfo.X509Data.X509Certificates.at(0).Data, "MIIB\nAAAA");
  ASSERT_EQ(sp.AssertionConsumerServices.size(), 1u);
  EXPECT_EQ(sp.AssertionConsumerServices[0].Index, 1);
  EXPECT_EQ(sp.AssertionConsumerServices[0].IsDefault, std::optional<bool>(true));
  EXPECT_EQ(sp.AssertionConsumerServices[0].Location, "https://sp.tavix.test/acs");
}

}  // namespace
}  // namespace tavix::saml
