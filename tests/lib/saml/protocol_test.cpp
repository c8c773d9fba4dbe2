/*
 * Checks reading and writing of SAML responses and assertions. A complete response is decoded
 * field by field, and edited copies of it must be refused or read differently. In the other
 * direction SampleAssertion supplies a record that is written out, compared with the canonical
 * form xmllint produces, and read back. Times are given as offsets from one shared instant.
 */
#include "lib/saml/protocol.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/saml/metadata.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavix::saml {
namespace TAVIX_TEST_UNIT {

// The tests below edit copies of this text by searching for exact pieces of it. When a piece is no
// longer found, replace gets npos as its position and throws, so changes to spacing, attribute
// order or times here must be matched there.
constexpr std::string_view kResponse =
    R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol"
    xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_r1" InResponseTo="_q1" Version="2.0"
    IssueInstant="2024-05-01T10:00:00.1234Z" Destination="https://console.tavix.test/acs">
  <saml:Issuer Format="urn:oasis:names:tc:SAML:2.0:nameid-format:entity">https://idp.tavix.test</saml:Issuer>
  <ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo/></ds:Signature>
  <samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success">
    <samlp:StatusCode Value="urn:inner"/></samlp:StatusCode>
    <samlp:StatusMessage>fine</samlp:StatusMessage></samlp:Status>
  <saml:Assertion ID="_a1" IssueInstant="2024-05-01T10:00:00" Version="2.0">
    <saml:Issuer>https://idp.tavix.test</saml:Issuer>
    <saml:Subject>
      <saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">ann@tavix.test</saml:NameID>
      <saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer">
        <saml:SubjectConfirmationData NotBefore="2024-05-01T09:59:00.5+01:00"
            NotOnOrAfter="2024-05-01T10:05:00" Recipient="https://console.tavix.test/acs" InResponseTo="_q1"/>
      </saml:SubjectConfirmation>
    </saml:Subject>
    <saml:Conditions NotBefore="2024-05-01T09:59:00Z" NotOnOrAfter="2024-05-01T10:05:00Z">
      <saml:AudienceRestriction><saml:Audience>first</saml:Audience><saml:Audience>https://console.tavix.test</saml:Audience></saml:AudienceRestriction>
      <saml:OneTimeUse/>
    </saml:Conditions>
    <saml:AuthnStatement AuthnInstant="2024-05-01T10:00:00Z" SessionIndex="s1">
      <saml:AuthnContext><saml:AuthnContextClassRef>urn:pw</saml:AuthnContextClassRef></saml:AuthnContext>
    </saml:AuthnStatement>
    <saml:AttributeStatement>
      <saml:Attribute Name="mail" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
        <saml:AttributeValue xsi:type="xs:string">ann@tavix.test</saml:AttributeValue>
        <saml:AttributeValue>second</saml:AttributeValue>
      </saml:Attribute>
    </saml:AttributeStatement>
  </saml:Assertion>
</samlp:Response>)";

// 2024-05-01T10:00:00Z in Unix seconds.
constexpr int64_t k20240501T10 = 1714557600;

TEST(ResponseTest, DecodesEveryPartOfASignOnResponse) {
  auto r = Response::UnmarshalXML(kResponse);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ID, "_r1");
  EXPECT_EQ(r->InResponseTo, "_q1");
  EXPECT_EQ(r->Destination, "https://console.tavix.test/acs");
  // The text says .1234 and the record keeps milliseconds, so the last digit is gone.
  EXPECT_EQ(r->IssueInstant.Nanos(), 123000000);
  ASSERT_TRUE(r->Issuer.has_value());
  EXPECT_EQ(r->Issuer->Value, "https://idp.tavix.test");
  EXPECT_EQ(r->Issuer->Format, "urn:oasis:names:tc:SAML:2.0:nameid-format:entity");
  ASSERT_TRUE(r->Signature.has_value());
  // The signature is kept as an XML element whose tag is the local name, without the ds prefix.
  EXPECT_EQ(r->Signature->tag, "Signature");
  EXPECT_EQ(r->Status.StatusCode.Value, "urn:oasis:names:tc:SAML:2.0:status:Success");
  // Status codes nest: the outer one carries the overall result, and the inner one is kept as its
  // child instead of replacing it.
  ASSERT_EQ(r->Status.StatusCode.Nested.size(), 1u);
  EXPECT_EQ(r->Status.StatusCode.Nested[0].Value, "urn:inner");
  EXPECT_EQ(r->Status.StatusMessage->Value, "fine");
  EXPECT_FALSE(r->EncryptedAssertion.has_value());

  ASSERT_TRUE(r->Assertion.has_value());
  const Assertion& a = *r->Assertion;
  // The assertion's time has no zone in the text and is read as UTC.
  EXPECT_EQ(a.IssueInstant.UnixSeconds(), k20240501T10);
  EXPECT_EQ(a.Subject->NameID->Value, "ann@tavix.test");
  const auto& data = *a.Subject->SubjectConfirmations.at(0).SubjectConfirmationData;
  // 09:59:00.5 at +01:00 is 08:59:00.5 UTC, that is 61 minutes or 3660 seconds before ten, plus
  // half a second. The offset of 3600 seconds is kept along with the instant.
  EXPECT_EQ(data.NotBefore, Instant::FromUnix(k20240501T10 - 3660, 500000000, 3600));
  EXPECT_EQ(data.NotOnOrAfter.UnixSeconds(), k20240501T10 + 300);
  EXPECT_EQ(data.Recipient, "https://console.tavix.test/acs");
  // The restriction lists two audiences while the record has room for one, and the last one read
  // is what remains.
  EXPECT_EQ(a.Conditions->AudienceRestrictions.at(0).Audience.Value, "https://console.tavix.test");
  EXPECT_TRUE(a.Conditions->OneTimeUse.has_value());
  EXPECT_EQ(a.AuthnStatements.at(0).SessionIndex, "s1");
  // The attribute is absent, which must give an empty optional and not a zero time.
  EXPECT_FALSE(a.AuthnStatements.at(0).SessionNotOnOrAfter.has_value());
  EXPECT_EQ(a.AuthnStatements.at(0).AuthnContext.AuthnContextClassRef->Value, "urn:pw");
  const auto& values = a.AttributeStatements.at(0).Attributes.at(0).Values;
  ASSERT_EQ(values.size(), 2u);
  // The type is kept as written, prefix included; this document does not even declare xs.
  EXPECT_EQ(values[0].Type, "xs:string");
  EXPECT_EQ(values[0].Value, "ann@tavix.test");
  // Without an xsi:type attribute the type is empty, with no default filled in.
  EXPECT_EQ(values[1].Type, "");
}

TEST(ResponseTest, RefusesOtherRootsNamespacesAndBadTimes) {
  std::string in_other_ns(kResponse);
  // The first match is the declaration of the samlp prefix, so this one edit moves the root and
  // all other samlp elements to another namespace.
  in_other_ns.replace(in_other_ns.find("urn:oasis:names:tc:SAML:2.0:protocol"),
                      std::string_view("urn:oasis:names:tc:SAML:2.0:protocol").size(), "urn:other");
  std::string status_in_assertion_ns(kResponse);
  // The lengths 14 and 15 cover the whole start and end tag. Both have to change together, or the
  // document would fail as badly formed XML before the namespace is looked at.
  status_in_assertion_ns.replace(status_in_assertion_ns.find("<samlp:Status>"), 14,
                                 "<saml:Status>");
  status_in_assertion_ns.replace(status_in_assertion_ns.find("</samlp:Status>"), 15,
                                 "</saml:Status>");
  std::string bad_instant(kResponse);
  // The search includes the closing quote, which skips the later value ending in Z, while the
  // replaced length of 19 leaves that quote in place.
  bad_instant.replace(bad_instant.find("2024-05-01T10:05:00\""), 19, "tomorrow");
  std::string strict_not_before(kResponse);
  // Cuts the fraction and the offset, 27 characters down to 19. NotBefore in the confirmation data
  // needs a zone, although NotOnOrAfter beside it is accepted without one.
  strict_not_before.replace(strict_not_before.find("2024-05-01T09:59:00.5+01:00"), 27,
                            "2024-05-01T09:59:00");
  const std::pair<std::string, std::string_view> cases[] = {
      {in_other_ns, "name space"},
      {"<Response/>", "name space"},
      {"<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"/>", "<Response>"},
      {status_in_assertion_ns, "<Status> in name space"},
      {bad_instant, "parsing time \"tomorrow\""},
      {strict_not_before, "parsing time \"2024-05-01T09:59:00\""},
  };
  for (const auto& [text, message] : cases) {
    auto r = Response::UnmarshalXML(text);
    ASSERT_FALSE(r.has_value()) << message;
    // Matching the message as well makes sure that each document is refused for the intended
    // reason.
    EXPECT_NE(r.error().Text().find(message), std::string::npos) << r.error().Text();
  }
  // An issuer or assertion in another namespace is not one of the response's.
  std::string foreign(kResponse);
  // Searching with Format finds the response's own issuer, as the one in the assertion has no such
  // attribute. The first end tag in the text belongs to the same element.
  foreign.replace(foreign.find("<saml:Issuer Format"), 12, "<samlp:Issuer");
  foreign.replace(foreign.find("</saml:Issuer>"), 14, "</samlp:Issuer>");
  auto r = Response::UnmarshalXML(foreign);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // A foreign issuer is passed over and the field stays empty, whereas the foreign Status above
  // makes decoding fail.
  EXPECT_FALSE(r->Issuer.has_value());
}

// Builds a fresh record on each call, so a test may alter its copy. The ampersands, quotes and
// less-than sign in its values need escaping in XML, and so exercise the writer in both attributes
// and text.
Assertion SampleAssertion() {
  Assertion a;
  a.ID = "_a&1";
  a.Version = "1.1";  // the builder always writes 2.0
  // One nanosecond short of .124, which tells cutting from rounding: the writer must give .123.
  a.IssueInstant = Instant::FromUnix(k20240501T10, 123999999, 3600);
  a.Issuer.Value = "https://idp.tavix.test";
  Subject s;
  s.NameID = NameID{.Format = "urn:email", .Value = "ann@tavix.test"};
  SubjectConfirmation sc;
  sc.Method = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
  // Fields not named here keep their defaults, so NotBefore stays unset and must not be read back
  // as a time.
  sc.SubjectConfirmationData =
      SubjectConfirmationData{.NotOnOrAfter = Instant::FromUnix(k20240501T10 + 300),
                              .Recipient = "https://sp/acs?a=1&b=\"2\""};
  s.SubjectConfirmations.push_back(sc);
  a.Subject = s;
  Conditions c;
  c.NotBefore = Instant::FromUnix(k20240501T10 - 60);
  c.AudienceRestrictions.push_back({Audience{"https://sp"}});
  c.OneTimeUse = OneTimeUse{};
  c.ProxyRestriction = ProxyRestriction{.Count = 2, .Audiences = {{"x"}}};
  a.Conditions = c;
  AuthnStatement st;
  st.AuthnInstant = Instant::FromUnix(k20240501T10);
  st.SessionIndex = "s1";
  st.AuthnContext.AuthnContextClassRef = AuthnContextClassRef{"urn:pw"};
  a.AuthnStatements.push_back(st);
  AttributeStatement as;
  as.Attributes.push_back(
      Attribute{.Name = "mail", .Values = {{.Type = "xs:string", .Value = "a<b"}}});
  a.AttributeStatements.push_back(as);
  return a;
}

TEST(AssertionBuilderTest, BuildsTheExclusiveCanonicalForm) {
  const std::string built = WriteXml(SampleAssertion().ToElement());
  testing::TempDir dir("saml-c14n");
  // The stream closes at the end of the statement, so the file is complete when xmllint reads it.
  std::ofstream(dir.File("a.xml")) << built;
  auto c14n = testing::RunCommand({"xmllint", "--exc-c14n", dir.File("a.xml")});
  ASSERT_EQ(c14n.exit_code, 0) << c14n.output;
  // Equal bytes mean that the writer itself already follows the canonical rules for attribute
  // order, namespace declarations, escaping and end tags. Indentation or a trailing newline added
  // to the output would break this.
  EXPECT_EQ(built, c14n.output);
  EXPECT_NE(built.find("Version=\"2.0\""), std::string::npos);
  // The offset of 3600 seconds turns 10:00 UTC into 11:00 with +01:00 behind it.
  EXPECT_NE(built.find("IssueInstant=\"2024-05-01T11:00:00.123+01:00\""), std::string::npos);

  // Decoding the built assertion gives its record back, Version aside.
  auto back = Assertion::UnmarshalXML(built);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  Assertion want = SampleAssertion();
  want.Version = "2.0";
  want.IssueInstant = Instant::FromUnix(k20240501T10, 124000000, 3600);  // relaxed: rounded
  want.Conditions->ProxyRestriction = ProxyRestriction{};  // read from child elements only
  // The ID holds an ampersand, so equality here also covers escaping on the way out and unescaping
  // on the way in.
  EXPECT_EQ(back->ID, want.ID);
  EXPECT_EQ(back->Subject, want.Subject);
  EXPECT_EQ(back->AuthnStatements, want.AuthnStatements);
  EXPECT_EQ(back->AttributeStatements, want.AttributeStatements);
  EXPECT_EQ(back->Conditions, want.Conditions);
  // Compares whole seconds, which the shortened fraction does not affect.
  EXPECT_EQ(back->IssueInstant.UnixSeconds(), want.IssueInstant.UnixSeconds());
}

TEST(ResponseBuilderTest, WritesOnlyWhatIsSetInTheSchemaOrder) {
  Response r;
  r.ID = "_r1";
  r.Version = "2.0";
  r.IssueInstant = Instant::FromUnix(k20240501T10, 120000000);
  r.Destination = "https://sp/acs";
  r.Issuer = Issuer{.Value = "idp"};
  r.Status.StatusCode.Value = "urn:oasis:names:tc:SAML:2.0:status:Success";
  r.Assertion = SampleAssertion();
  const std::string xml = WriteXml(r.ToElement());
  // Parts that are not set leave no trace: there is no InResponseTo, no Format on the issuer and
  // no StatusMessage. Namespace declarations come first, ordered by prefix, then the attributes;
  // 120000000 nanoseconds are written as .12. The comparison stops where the assertion starts,
  // since its content has a test of its own.
  EXPECT_TRUE(xml.starts_with(
      "<samlp:Response xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" "
      "xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" ID=\"_r1\" Version=\"2.0\" "
      "IssueInstant=\"2024-05-01T10:00:00.12Z\" Destination=\"https://sp/acs\">"
      "<saml:Issuer>idp</saml:Issuer><samlp:Status><samlp:StatusCode "
      "Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"></samlp:StatusCode></samlp:Status>"
      "<saml:Assertion"))
      << xml;
  auto back = Response::UnmarshalXML(xml);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Issuer->Value, "idp");
  // Reaching the name through three levels shows that an assertion placed inside a response still
  // finds its namespace when read back.
  EXPECT_EQ(back->Assertion->Subject->NameID->Value, "ann@tavix.test");
}

}  // namespace
}  // namespace tavix::saml
