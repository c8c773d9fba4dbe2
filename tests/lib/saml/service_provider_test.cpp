/*
 * Runs signed SAML responses through RetrieveAssertionInfo and checks what it returns for good
 * ones and the reason text it gives for the rest. A signer shared by the suite turns a spec into
 * signed XML; a test then either changes the spec before signing, which leaves a valid signature
 * over bad content, or edits the text afterwards, which disturbs what was signed. The fixture's
 * Verify posts the result against settings that trust just the "idp" certificate and read the time
 * from a fake clock, so the fixed dates in the documents do not age.
 */
#include "lib/saml/service_provider.h"

#include <gtest/gtest.h>

#include "lib/saml/dsig.h"
#include "lib/strings/base64.h"
#include "support/fake_clock.h"
#include "support/http_test_server.h"
#include "support/saml_documents.h"

namespace tavix::saml {
namespace TAVIX_TEST_UNIT {

using testing::SamlAssertionSpec;
using testing::SamlAssertionXml;
using testing::SamlPosted;
using testing::SamlResponseSpec;
using testing::SamlSignatureSpec;

// Inserts `what` before the first occurrence of `anchor`.
std::string InsertBefore(std::string xml, const std::string& anchor, const std::string& what) {
  // A missing anchor is reported but does not stop the test: the text then comes back unchanged,
  // and the case using it runs on an unedited document. Look at this failure first when both show
  // up.
  size_t at = xml.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  // The string was taken by value, so the edit works on a private copy and the caller's document
  // can be reused for the next case.
  return at == std::string::npos ? xml : xml.insert(at, what);
}
// The new text starts at the position of the anchor plus its length, so with "</saml:Assertion>"
// as the anchor it becomes the next sibling of the first assertion.
std::string InsertAfter(std::string xml, const std::string& anchor, const std::string& what) {
  size_t at = xml.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  return at == std::string::npos ? xml : xml.insert(at + anchor.size(), what);
}
// Changes the first occurrence and leaves later ones alone. An empty `to` deletes the text, which
// is how the "no assertion" case removes the whole element.
std::string Replace(std::string xml, const std::string& from, const std::string& to) {
  size_t at = xml.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? xml : xml.replace(at, from.size(), to);
}

// The element from its start tag to its end tag, first occurrence.
std::string Cut(const std::string& xml, const std::string& open, const std::string& close) {
  // The end tag is searched from the start tag onwards. If the start tag is missing, `from` is
  // npos and the second search fails too, so the single check below reports either one. The first
  // end tag ends the cut, so an element nested in another of the same name would be cut short.
  size_t from = xml.find(open), to = xml.find(close, from);
  EXPECT_NE(to, std::string::npos) << open;
  return xml.substr(from, to + close.size() - from);
}

// Builds an assertion from the spec's defaults with just the ID, the name and the signature
// changed. Apart from the missing signature it looks like the genuine one, so a refusal cannot be
// blamed on some other odd field.
std::string Unsigned(const std::string& id, const std::string& name_id = "evil@example.com") {
  SamlAssertionSpec a;
  a.id = id;
  a.name_id = name_id;
  a.signature.reset();
  return SamlAssertionXml(a);
}

// Gives each test the same trusted key but its own clock. What a test varies is the document,
// while the settings stay fixed.
class ServiceProviderTest : public ::testing::Test {
 protected:
  // gtest calls this pair once around the whole suite, when no fixture object exists, which is why
  // the signer has to be a static member.
  static void SetUpTestSuite() { signer_ = new testing::SamlSigner(); }
  static void TearDownTestSuite() { delete signer_; }

  // Builds the settings anew for each call from the same constants the test documents are meant to
  // match, so a single changed field in a document is enough to cause a mismatch.
  ServiceProviderSettings Settings() const {
    ServiceProviderSettings s;
    s.IdentityProviderSSOURL = testing::kSamlIdpSso;
    s.IdentityProviderIssuer = testing::kSamlIdpIssuer;
    s.AssertionConsumerServiceURL = testing::kSamlAcs;
    s.AudienceURI = testing::kSamlSpEntity;
    // Just the "idp" certificate becomes trusted. A document signed with another key has to fail,
    // whatever certificate it carries. The check is an EXPECT because gtest's ASSERT macros work
    // just in functions that return void.
    auto idp = cert::ParseCert(signer_->CertPem("idp"));
    EXPECT_TRUE(idp.has_value());
    s.TrustedCertificates = {*idp};
    s.Clock = clock_;
    return s;
  }
  // The usual way in for the tests: SamlPosted brings the XML into the posted form first, so
  // decoding is exercised along with the checks. Tests on the posted form itself call
  // RetrieveAssertionInfo directly.
  Result<AssertionInfo> Verify(const std::string& xml) const {
    return RetrieveAssertionInfo(Settings(), SamlPosted(xml));
  }

  static inline testing::SamlSigner* signer_ = nullptr;
  // gtest makes a new fixture object for each test, so every test starts with a fresh clock.
  // Settings hands out the same shared pointer, so both sides see the same time.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
};

// Covers a signature at the response, at the assertion and at both, since one valid signature at
// either level is enough when it covers the assertion.
TEST_F(ServiceProviderTest, EverySignedFormPasses) {
  SamlSignatureSpec sha512;
  sha512.method = kRsaSha512;
  sha512.digest = kSha512;
  SamlSignatureSpec with_key_info;
  // The embedded certificate is the trusted one itself. A KeyInfo must do no harm here; the
  // counterpart with another key is refused in the next test.
  with_key_info.key_info = "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
                           signer_->CertBase64("idp") +
                           "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>";
  // An empty optional leaves that level unsigned. Both are assigned over the spec's defaults
  // below, so the default assertion signature does not slip into the response-only cases.
  struct Case {
    std::string name;
    std::optional<SamlSignatureSpec> response, assertion;
  };
  const Case cases[] = {
      {"assertion", std::nullopt, SamlSignatureSpec{}},
      {"response", SamlSignatureSpec{}, std::nullopt},
      {"both", SamlSignatureSpec{}, SamlSignatureSpec{}},
      {"assertion sha512", std::nullopt, sha512},
      {"response sha512", sha512, std::nullopt},
      {"with key info", with_key_info, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamlResponseSpec spec;
    spec.signature = c.response;
    spec.assertions[0].signature = c.assertion;
    // One attribute has two values and the other has none, to check that the order of values is
    // kept and that an attribute without values is still listed.
    spec.assertions[0].attributes = {{"givenName", {"Jane", "J."}}, {"sn", {}}};
    auto info = Verify(signer_->Sign(spec));
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(info->NameID, "john.smith@example.com");
    EXPECT_FALSE(info->Warnings.InvalidTime);
    EXPECT_FALSE(info->Warnings.NotInAudience);
    // Checked before at() is called, because at() throws on a missing key and would hide which
    // case failed.
    ASSERT_EQ(info->Values.count("givenName"), 1u);
    EXPECT_EQ(info->Values.at("givenName").Values, (std::vector<std::string>{"Jane", "J."}));
    // at() would throw if the attribute had been dropped, so this also proves that "sn" is present
    // with an empty list.
    EXPECT_TRUE(info->Values.at("sn").Values.empty());
    ASSERT_EQ(info->Assertions.size(), 1u);
    EXPECT_EQ(info->Assertions[0].ID, "_assertion1");
    EXPECT_EQ(info->Assertions[0].ConditionsNotOnOrAfter, "2024-01-02T04:00:00Z");
  }
}

// Each case must fail for its own reason, not merely fail: the expected text shows which check
// stopped the document. This catches a case that is refused early by an unrelated rule and so no
// longer tests what it names.
TEST_F(ServiceProviderTest, RefusesWhatTheIdentityProviderDidNotSign) {
  // Here the assertion carries the signature and the response does not. Most of the edited cases
  // below start from this text.
  const std::string good = signer_->Sign(SamlResponseSpec{});
  const std::string assertion = Cut(good, "<saml:Assertion", "</saml:Assertion>");
  // The opposite arrangement: the signature sits on the response and covers everything in it, so
  // adding anything inside changes the digest.
  SamlResponseSpec response_signed;
  response_signed.signature = SamlSignatureSpec{};
  response_signed.assertions[0].signature.reset();
  const std::string whole = signer_->Sign(response_signed);

  // Starts from the default spec and applies one change, so each case departs from a good response
  // in one respect.
  auto with = [](auto change) {
    SamlResponseSpec spec;
    change(spec);
    return spec;
  };
  // Swaps the signature settings of the assertion and leaves everything else at its default. The
  // signer still has to produce the document, so the refusal must come from the verifying side.
  auto signed_with = [&](SamlSignatureSpec sig) {
    return signer_->Sign(with([&](SamlResponseSpec& s) { s.assertions[0].signature = sig; }));
  };
  // Each of these differs from the default signature in one choice. SHA-1 appears separately as
  // signature method and as digest, since the two are checked apart and give different reasons.
  SamlSignatureSpec sha1, sha1_digest, hmac, inclusive, attacker_key;
  sha1.method = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
  sha1_digest.digest = "http://www.w3.org/2000/09/xmldsig#sha1";
  hmac.method = "http://www.w3.org/2000/09/xmldsig#hmac-sha1";
  // Inclusive canonicalization is set both as the method for SignedInfo and in the transforms of
  // the reference. The expected reason is the one about the canonicalization method.
  inclusive.c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  inclusive.transforms = {"http://www.w3.org/2000/09/xmldsig#enveloped-signature",
                          "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"};
  // The signature is made with the other key and carries the matching certificate, so it is
  // consistent in itself. It must still fail, because trust comes from the settings and not from
  // the KeyInfo of the message.
  attacker_key.key_info = "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
                          signer_->CertBase64("attacker") +
                          "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>";
  // The signed assertion wrapped into the Object of an evil assertion's
  // copied signature.
  std::string signature = Cut(assertion, "<ds:Signature", "</ds:Signature>");
  // Builds the nesting from the inside out: the genuine assertion goes into an Object in a copy of
  // its signature, and that copy goes behind the Issuer of "_evil". The copied reference still
  // names "_assertion1" while the signature now sits in "_evil", hence the reason "does not name
  // the signed element".
  std::string wrapped = Replace(
      Unsigned("_evil"), "</saml:Issuer>",
      "</saml:Issuer>" + Replace(signature, "</ds:Signature>",
                                 "<ds:Object>" + assertion + "</ds:Object></ds:Signature>"));

  // `reason` is a part of the error text, so the wording around it may change without touching the
  // table.
  struct Case {
    std::string name;
    std::string xml;
    std::string reason;
  };
  // Cases built with Replace or an Insert helper alter the text after signing; those passing a
  // changed spec to Sign have a signature made over the changed content. For example, "admin@" in
  // place of "john.smith@" fails on the digest, while a wrong Destination gets past the signature
  // and must be caught by the check of that field.
  const std::vector<Case> cases = {
      {"NameID edited", Replace(good, "john.smith@", "admin@"), "digest of the signed element"},
      {"evil assertion before", InsertBefore(good, "<saml:Assertion", Unsigned("_evil")),
       "mixes signed and unsigned"},
      {"evil assertion after", InsertAfter(good, "</saml:Assertion>", Unsigned("_evil")),
       "mixes signed and unsigned"},
      {"signed one under Extensions",
       Replace(good, assertion,
               "<samlp:Extensions>" + assertion + "</samlp:Extensions>" + Unsigned("_evil")),
       "response is not signed"},
      {"signed one under ds:Object", Replace(good, assertion, wrapped),
       "does not name the signed element"},
      {"unsigned assertion added to a signed response",
       InsertAfter(whole, "</saml:Assertion>", Unsigned("_evil")), "digest of the signed element"},
      {"duplicate IDs", InsertAfter(good, "</saml:Assertion>", Unsigned("_assertion1")),
       "appears more than once"},
      {"xml:id", Replace(good, "<saml:NameID ", "<saml:NameID xml:id=\"n1\" "),
       "xml:id attributes are not accepted"},
      {"attacker key with its certificate",
       signer_->Sign(with([&](SamlResponseSpec& s) { s.assertions[0].signature = attacker_key; }),
                     "attacker"),
       "does not verify with any trusted certificate"},
      {"RSA-SHA1", signed_with(sha1), "signature method"},
      {"SHA-1 digest", signed_with(sha1_digest), "digest method"},
      {"HMAC", signed_with(hmac), "signature method"},
      {"inclusive c14n", signed_with(inclusive), "canonicalization method"},
      {"unsigned",
       signer_->Sign(with([](SamlResponseSpec& s) { s.assertions[0].signature.reset(); })),
       "response is not signed"},
      {"mixed", signer_->Sign(with([](SamlResponseSpec& s) {
         // The first assertion keeps its default signature and the second has none. The same
         // mixture is made above by inserting text; here it comes straight from the signer.
         SamlAssertionSpec second;
         second.id = "_assertion2";
         second.signature.reset();
         s.assertions.push_back(second);
       })),
       "mixes signed and unsigned"},
      {"wrong Destination",
       signer_->Sign(with([](SamlResponseSpec& s) { s.destination = "https://evil.test/acs"; })),
       "response destination"},
      {"wrong Recipient", signer_->Sign(with([](SamlResponseSpec& s) {
         // Recipient belongs to the subject confirmation in the assertion, Destination to the
         // response. The response keeps its good destination here, so just the second check can
         // refuse.
         s.assertions[0].recipient = "https://evil.test/acs";
       })),
       "recipient"},
      {"wrong response Issuer",
       signer_->Sign(with([](SamlResponseSpec& s) { s.issuer = "https://evil.test"; })),
       "response issuer"},
      {"wrong assertion Issuer", signer_->Sign(with([](SamlResponseSpec& s) {
         // The response issuer stays correct, so the mismatch has to be found in the assertion,
         // and the message must name the assertion by its ID.
         s.assertions[0].issuer = "https://evil.test";
       })),
       "assertion \"_assertion1\" issuer"},
      {"not bearer", signer_->Sign(with([](SamlResponseSpec& s) {
         s.assertions[0].method = "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key";
       })),
       "is not bearer"},
      {"not Success", signer_->Sign(with([](SamlResponseSpec& s) {
         s.status = "urn:oasis:names:tc:SAML:2.0:status:Requester";
       })),
       "is not success"},
      {"no bearer NotOnOrAfter", signer_->Sign(with([](SamlResponseSpec& s) {
         // Leaves the limit out altogether. A missing limit must not count as unlimited.
         s.assertions[0].bearer_not_on_or_after.reset();
       })),
       "has no NotOnOrAfter"},
      {"bearer NotOnOrAfter not RFC 3339", signer_->Sign(with([](SamlResponseSpec& s) {
         // A space stands where RFC 3339 as used here wants a T, and the zone is missing. An
         // unreadable limit must be an error, not a limit that is skipped.
         s.assertions[0].bearer_not_on_or_after = "2024-01-02 03:09:05";
       })),
       "RFC 3339"},
      {"past the bearer limit", signer_->Sign(with([](SamlResponseSpec& s) {
         // This time is well formed, unlike the one in the case before, so reading it succeeds and
         // the comparison with the clock has to refuse it.
         s.assertions[0].bearer_not_on_or_after = "2024-01-02T03:04:05Z";
       })),
       "subject confirmation has expired"},
      {"no Conditions",
       signer_->Sign(with([](SamlResponseSpec& s) { s.assertions[0].conditions = false; })),
       "has no conditions"},
      {"element inside NameID",
       signer_->Sign(with([](SamlResponseSpec& s) { s.assertions[0].name_id = "<b>a@x.com</b>"; })),
       "must hold text only"},
      {"EncryptedAssertion",
       InsertAfter(good, "</saml:Assertion>",
                   "<saml:EncryptedAssertion><x/></saml:EncryptedAssertion>"),
       "encrypted assertions are not accepted"},
      {"no assertion", Replace(good, assertion, ""), "response has no assertion"},
      {"assertion without ID in a signed response", signer_->Sign(with([](SamlResponseSpec& s) {
         // The signature moves to the response, because a signature on the assertion itself would
         // need the ID that is cleared here.
         s.signature = SamlSignatureSpec{};
         s.assertions[0].signature.reset();
         s.assertions[0].id.clear();
       })),
       "assertion has no ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = Verify(c.xml);
    ASSERT_FALSE(info.has_value());
    // Searches for the reason within the full message and prints that message on a mismatch, which
    // shows which check answered instead.
    EXPECT_NE(info.error().Text().find(c.reason), std::string::npos) << info.error().Text();
  }
}

TEST_F(ServiceProviderTest, CommentsDoNotCutTheSignedNameID) {
  SamlResponseSpec spec;
  spec.assertions[0].name_id = "a@x.com<!---->.evil.com";
  auto info = Verify(signer_->Sign(spec));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->NameID, "a@x.com.evil.com");
}

// Feeds in documents that point to outside resources and counts connections at a local server. The
// count is taken at the end, so it covers the certificate address as well as the address of the
// DTD.
TEST_F(ServiceProviderTest, HostileDocumentsReachNothingOutside) {
  testing::HttpTestServer listener;
  // Put in after signing (the signature does not cover its own KeyInfo), so
  // that the signing command never sees it.
  const std::string retrieval = "</ds:SignatureValue><ds:KeyInfo><ds:RetrievalMethod URI=\"" +
                                listener.BaseUrl() +
                                "/cert\" Type=\"http://www.w3.org/2000/09/xmldsig#X509Data\"/>"
                                "</ds:KeyInfo>";
  // Acceptance is expected: the pointer to a certificate is ignored, and the signature is verified
  // with the trusted certificate from the settings.
  auto info = Verify(Replace(signer_->Sign(SamlResponseSpec{}), "</ds:SignatureValue>", retrieval));
  EXPECT_TRUE(info.has_value()) << info.error().Text();

  const std::string url = listener.BaseUrl() + "/dtd";
  // The first document nests entities, 10 characters in a, 100 in b and 1000 in c. The second
  // names a local file and the third an external DTD on the listener.
  const std::string hostile[] = {
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\">&c;</samlp:Response>",
      "<!DOCTYPE r [<!ENTITY f SYSTEM \"file:///etc/passwd\">]><samlp:Response "
      "xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\">&f;</samlp:Response>",
      "<!DOCTYPE r SYSTEM \"" + url +
          "\"><samlp:Response "
          "xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"/>",
  };
  for (const std::string& xml : hostile) {
    auto refused = Verify(xml);
    ASSERT_FALSE(refused.has_value());
    // All three must fail for the declaration itself, before the meaning of any entity matters.
    EXPECT_NE(refused.error().Text().find("document type declaration"), std::string::npos)
        << refused.error().Text();
  }
  EXPECT_EQ(listener.ConnectionsAccepted(), 0u);
}

TEST_F(ServiceProviderTest, PostedValueIsBoundedBase64) {
  // One character over the limit. 'A' belongs to the base64 alphabet, so the size and not a bad
  // character has to be the reason.
  auto too_big = RetrieveAssertionInfo(Settings(), std::string(kMaxPostedResponseBytes + 1, 'A'));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().Text().find("exceeds the limit"), std::string::npos);
  EXPECT_FALSE(RetrieveAssertionInfo(Settings(), "not base64!").has_value());
  // Line breaks inside the base64 text are skipped.
  std::string posted = SamlPosted(signer_->Sign(SamlResponseSpec{}));
  // Steps by 66 because each inserted line break adds two characters: breaks at 64, 130 and 196
  // give lines of 64. The size is read again on each pass, since the text grows in the loop.
  for (size_t at = 64; at < posted.size(); at += 66) posted.insert(at, "\r\n");
  auto info = RetrieveAssertionInfo(Settings(), posted);
  EXPECT_TRUE(info.has_value()) << info.error().Text();
}

// Both assertions carry their own default signature, so both may be listed, in document order,
// while NameID comes from the first.
TEST_F(ServiceProviderTest, OnlyCoveredAssertionsAreListed) {
  SamlResponseSpec spec;
  SamlAssertionSpec second;
  second.id = "_assertion2";
  // Missing Conditions refuse a response when they belong to its first assertion, as tested above.
  // On this second one they are tolerated and show up as an empty optional.
  second.conditions = false;
  second.name_id = "other@example.com";
  spec.assertions.push_back(second);
  auto info = Verify(signer_->Sign(spec));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->NameID, "john.smith@example.com");
  ASSERT_EQ(info->Assertions.size(), 2u);
  EXPECT_EQ(info->Assertions[1].ID, "_assertion2");
  EXPECT_FALSE(info->Assertions[1].ConditionsNotOnOrAfter.has_value());
}

}  // namespace
}  // namespace tavix::saml
