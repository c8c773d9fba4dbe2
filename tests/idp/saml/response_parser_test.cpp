/*
 * Checks how a posted SAML response becomes an identity and how its assertions are kept from being
 * used twice. The fixture signs generated responses, feeds them to a parser and moves a fake clock
 * to the instants of interest. A sign-on takes two steps: ParseIdentity verifies the response
 * against the metadata, and only after it succeeds may CheckReplay record the assertion ids in a
 * store shared by the parsers. Separate tests exercise that store, the trimming of name ids and
 * the metadata reader directly.
 */
#include "idp/saml/response_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "idp/saml/codes.h"
#include "idp/saml/metadata.h"
#include "lib/errors/errs.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/saml_documents.h"

namespace tavix::idp::saml {
namespace TAVIX_TEST_UNIT {

using std::chrono::seconds;
using testing::SamlAttribute;
using testing::SamlPosted;
using testing::SamlResponseSpec;

clock::WallTime At(int64_t unix_seconds) { return clock::WallTime(seconds(unix_seconds)); }
constexpr int64_t kNotBefore = 1704164400;     // 2024-01-02T03:00:00Z
constexpr int64_t kNotOnOrAfter = 1704168000;  // 2024-01-02T04:00:00Z

// Gives the outer code of an error. Causes nested below it, even those with codes of their own,
// are looked for in the error's text instead.
std::string CodeOf(const Error& e) { return errs::GetCodeErr(e).GetErrorCode(); }

// GoogleTest builds a new fixture object for each test, so the clock, the log and the consumed ids
// start fresh; only the signer is shared.
class ResponseParserTest : public ::testing::Test {
 protected:
  // Made once for the suite and never altered by the tests, so its certificates stay the same from
  // test to test.
  static void SetUpTestSuite() { signer_ = new testing::SamlSigner(); }
  static void TearDownTestSuite() { delete signer_; }

  // Each call gives a parser with no result yet, but all parsers of one test share the store and
  // clock. That is what lets a second parser see what the first one consumed.
  ResponseParser Parser(const std::string& xml) {
    ResponseParser p = NewResponseParser(SamlPosted(xml), logger_, store_, clock_);
    p.SetAcsURL(testing::kSamlAcs);
    p.SetSpEntityID(testing::kSamlSpEntity);
    return p;
  }
  // The default metadata matches the key that signs. A default argument may name the signer only
  // because it is a static member.
  Result<SAMLIdentity> Identity(const SamlResponseSpec& spec,
                                const std::string& metadata = signer_->Metadata()) {
    return Parser(signer_->Sign(spec)).ParseIdentity(metadata);
  }

  static inline testing::SamlSigner* signer_ = nullptr;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  // Built from the clock alone, so ids are held in memory without a database. The clock must stay
  // declared above it, because members are initialised in that order.
  ReplayStore store_{clock_};
};

TEST_F(ResponseParserTest, IdentityFollowsTheAttributeTable) {
  struct Case {
    std::string name;
    std::string name_id;
    std::vector<SamlAttribute> attributes;
    SAMLIdentity want;
  };
  const std::string claims = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/";
  // The expected values start with name id, e-mail, given name and surname. Without attributes,
  // "john.smith" is split at the dot into John and Smith, while "jo" gives only Jo. One given name
  // attribute is enough to stop the split, so Jane gets no surname. Of several values the first
  // counts: Ann, not Other.
  const Case cases[] = {
      {"names from the e-mail",
       "john.smith@example.com",
       {},
       {"john.smith@example.com", "john.smith@example.com", "John", "Smith", ""}},
      {"only a given name",
       "john.smith@example.com",
       {{"givenName", {"Jane"}}},
       {"john.smith@example.com", "john.smith@example.com", "Jane", "", ""}},
      {"claim URIs",
       "u1@example.com",
       {{claims + "emailaddress", {"mail@example.com"}},
        {claims + "givenname", {"Ann", "Other"}},
        {claims + "surname", {"Lee"}}},
       {"u1@example.com", "mail@example.com", "Ann", "Lee", ""}},
      {"mail and a friendly name are ignored",
       "jo@example.com",
       {{"mail", {"x@example.com"}}, {"urn:oid:0.9", {"y@example.com"}, "email"}, {"sn", {}}},
       {"jo@example.com", "jo@example.com", "Jo", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamlResponseSpec spec;
    spec.assertions[0].name_id = c.name_id;
    spec.assertions[0].attributes = c.attributes;
    auto identity = Identity(spec);
    ASSERT_TRUE(identity.has_value()) << identity.error().Text();
    EXPECT_EQ(*identity, c.want) << identity->ToJson();
  }
}

// The first response has a good e-mail attribute but a name id that is no address; the second has
// the default name id and a bad e-mail. Either alone is enough to refuse, with the same code.
TEST_F(ResponseParserTest, NameIDAndChosenEmailMustBeAddresses) {
  SamlResponseSpec bare;
  bare.assertions[0].name_id = "jsmith";
  bare.assertions[0].attributes = {{"email", {"jsmith@example.com"}}};
  SamlResponseSpec bad_email;
  bad_email.assertions[0].attributes = {{"Email", {"not an address"}}};
  for (const auto& spec : {bare, bad_email}) {
    auto identity = Identity(spec);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(CodeOf(identity.error()), kCodeInvalidNameIDMatchAgainst);
  }
}

TEST_F(ResponseParserTest, MetadataDecidesTheTrustedCertificates) {
  const std::string good = signer_->Metadata();
  const std::string cert = signer_->CertBase64("idp");
  std::string wrapped = cert, spaced = cert;
  // Breaks the text every 64 characters. Each insertion adds two, so the next break lies 66
  // further on: 64, 130, 196. The size is read again on each pass because the string grows.
  for (size_t at = 64; at < wrapped.size(); at += 66) wrapped.insert(at, "\r\n");
  // A single blank inside the base64 text, unlike the line breaks above and the indentation around
  // the whole value, makes the certificate unreadable.
  spaced.insert(64, " ");
  auto with_cert = [&](const std::string& text) {
    std::string md = good;
    return md.replace(md.find(cert), cert.size(), text);
  };
  struct Case {
    std::string name, metadata;
    std::string_view code;  // empty: passes
    // Text expected somewhere in the error. An empty string is found in any text, so those rows
    // check the code alone.
    std::string inner;
  };
  // A key descriptor without a use counts as a signing key, while one for encryption supplies no
  // trusted certificate. The failing rows share one outer code, so only the inner text tells the
  // reasons apart.
  const Case cases[] = {
      {"signing", good, "", ""},
      {"key descriptor without use", signer_->Metadata(""), "", ""},
      {"certificate wrapped in lines", with_cert(wrapped), "", ""},
      {"indented certificate", with_cert("\n        " + cert + "\n      "), "", ""},
      {"encryption only", signer_->Metadata("encryption"), kCodeFailedToParseAssertion,
       "no trusted certificate"},
      {"another identity provider's certificate", signer_->Metadata("signing", "attacker"),
       kCodeFailedToParseAssertion, "does not verify with any trusted certificate"},
      {"certificate broken by spaces", with_cert(spaced), kCodeFailedToParseAssertion,
       std::string(kCodeInvalidCert)},
      {"empty certificate", with_cert(""), kCodeFailedToParseAssertion,
       "metadata certificate(0) must not be empty"},
      {"not a certificate", with_cert("AAAA"), kCodeFailedToParseAssertion,
       std::string(kCodeInvalidCert)},
      {"no metadata namespace",
       "<EntityDescriptor entityID=\"x\"><IDPSSODescriptor/></EntityDescriptor>",
       kCodeFailedToParseAssertion, ""},
      {"no identity provider descriptor",
       "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"x\"/>",
       kCodeFailedToParseAssertion, "no identity provider descriptor"},
      {"not XML", "<md:EntityDescriptor", kCodeFailedToParseAssertion, ""},
  };
  // One signed response serves all rows. This works because ParseIdentity does not consume the
  // assertion; CheckReplay is never called here.
  const std::string xml = signer_->Sign(SamlResponseSpec{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = Parser(xml).ParseIdentity(c.metadata);
    if (c.code.empty()) {
      EXPECT_TRUE(identity.has_value()) << identity.error().Text();
      continue;
    }
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(CodeOf(identity.error()), c.code);
    EXPECT_NE(identity.error().Text().find(c.inner), std::string::npos) << identity.error().Text();
  }
}

TEST_F(ResponseParserTest, ValidityWindowAndAudience) {
  const std::string xml = signer_->Sign(SamlResponseSpec{});
  // The same inner code covers both sides of the window: a response that is not yet valid is
  // reported with it too.
  const std::string expired = std::string(kCodeResponseExpired);
  struct Case {
    std::string name;
    int64_t now;
    std::string inner;  // empty: passes
  };
  // The lower bound is inclusive: 03:00:00 passes and 02:59:59 does not. At 03:59:59 the
  // conditions still hold, but the bearer limit of the default response has already passed, so the
  // subject confirmation is what fails.
  const Case cases[] = {
      {"at NotBefore", kNotBefore, ""},
      {"one second before NotBefore", kNotBefore - 1, expired},
      {"just before NotOnOrAfter", kNotOnOrAfter - 1, "subject confirmation has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->SetWall(At(c.now));
    auto identity = Parser(xml).ParseIdentity(signer_->Metadata());
    if (c.inner.empty()) {
      EXPECT_TRUE(identity.has_value()) << identity.error().Text();
      continue;
    }
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(CodeOf(identity.error()), kCodeFailedToParseAssertion);
    EXPECT_NE(identity.error().Text().find(c.inner), std::string::npos) << identity.error().Text();
  }

  // At NotOnOrAfter of the conditions (the bearer limit lying beyond it).
  SamlResponseSpec late;
  // With the bearer limit moved to 05:00, the end of the conditions at 04:00:00 is what refuses
  // the response. That bound is exclusive: the instant itself is already too late.
  late.assertions[0].bearer_not_on_or_after = "2024-01-02T05:00:00Z";
  clock_->SetWall(At(kNotOnOrAfter));
  auto at_end = Identity(late);
  ASSERT_FALSE(at_end.has_value());
  EXPECT_NE(at_end.error().Text().find(expired + ": saml response expired"), std::string::npos)
      << at_end.error().Text();

  // Back inside the window, so that the audience is the only thing left to fail. An assertion
  // naming no audience is refused just like one naming another.
  clock_->SetWall(At(kNotBefore));
  SamlResponseSpec other_audience, no_audience;
  other_audience.assertions[0].audience = "https://elsewhere.test/saml/default";
  no_audience.assertions[0].audience.reset();
  for (const auto& spec : {other_audience, no_audience}) {
    auto identity = Identity(spec);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(CodeOf(identity.error()), kCodeFailedToParseAssertion);
    EXPECT_NE(identity.error().Text().find("audience"), std::string::npos)
        << identity.error().Text();
  }
}

TEST_F(ResponseParserTest, AFailedCheckIsNotKept) {
  // One parser is used throughout, since the test is about what it remembers between calls: a
  // failure is forgotten and can be retried, a success is kept.
  ResponseParser parser = Parser(signer_->Sign(SamlResponseSpec{}));
  clock_->SetWall(At(kNotBefore - 1));
  EXPECT_FALSE(parser.ParseIdentity(signer_->Metadata()).has_value());
  // The failed attempt counts as no attempt, so the replay check still demands a successful
  // ParseIdentity first.
  EXPECT_EQ(parser.CheckReplay().error().Text(), "CheckReplay called before ParseIdentity");
  clock_->SetWall(At(kNotBefore));
  EXPECT_TRUE(parser.ParseIdentity(signer_->Metadata()).has_value());
  // Once checked, the answer stays: a later clock does not change it.
  clock_->SetWall(At(kNotOnOrAfter + 100));
  EXPECT_TRUE(parser.ParseIdentity(signer_->Metadata()).has_value());
}

TEST_F(ResponseParserTest, IssuerIsTheResponsesOwnAsItStands) {
  SamlResponseSpec spaced;
  spaced.issuer = " https://idp.example.test/metadata\n";
  // The issuer can be read without a signature, before any metadata is chosen. It is returned with
  // its surrounding blank and line break, as the comparison below requires.
  spaced.assertions[0].signature.reset();
  auto issuer = Parser(testing::SamlResponseXml(spaced)).GetIssuer();
  ASSERT_TRUE(issuer.has_value()) << issuer.error().Text();
  EXPECT_EQ(*issuer, spaced.issuer);

  const std::string not_response =
      "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"/>";
  EXPECT_FALSE(Parser(not_response).GetIssuer().has_value());
  // Bypasses the Parser helper, which would encode the text and so make it valid base64.
  ResponseParser not_base64 = NewResponseParser("%%%", logger_, store_, clock_);
  EXPECT_FALSE(not_base64.GetIssuer().has_value());
  // Three responses were tried above, but only the first could be decoded as a response, so
  // exactly one line is expected.
  int logged = 0;
  for (const std::string& line : logger_->Lines()) {
    if (line.find("sso-get issuer resp {\"ID\":\"_response1\"") != std::string::npos) ++logged;
  }
  EXPECT_EQ(logged, 1) << "only the decoded response is logged";
}

TEST_F(ResponseParserTest, ARepostIsRefused) {
  const std::string xml = signer_->Sign(SamlResponseSpec{});
  ResponseParser first = Parser(xml);
  ASSERT_TRUE(first.ParseIdentity(signer_->Metadata()).has_value());
  ASSERT_TRUE(first.CheckReplay().has_value());
  // A new parser holds no earlier result, so the same response parses again without complaint; the
  // refusal comes from the shared store in CheckReplay.
  ResponseParser again = Parser(xml);
  ASSERT_TRUE(again.ParseIdentity(signer_->Metadata()).has_value());
  auto replay = again.CheckReplay();
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().Text(), "assertion \"_assertion1\" already consumed");
  // The replay refusal carries no wrapped error code, so callers have only its text to go by.
  EXPECT_FALSE(errs::GetWrappedErrorCode(replay.error()).has_value());
}

TEST_F(ResponseParserTest, EveryAssertionIdIsKept) {
  SamlResponseSpec two;
  // The second assertion is a copy with its own id and without conditions, so it has no end of its
  // own; its id must be recorded all the same.
  two.assertions.push_back(two.assertions[0]);
  two.assertions[1].id = "_assertion2";
  two.assertions[1].conditions = false;
  ResponseParser parser = Parser(signer_->Sign(two));
  ASSERT_TRUE(parser.ParseIdentity(signer_->Metadata()).has_value());
  ASSERT_TRUE(parser.CheckReplay().has_value());
  EXPECT_EQ(store_.Size(), 2u);

  // A later response whose only assertion reuses the second id.
  SamlResponseSpec reuse;
  // The response id differs, so the refusal can only come from the assertion id. It also shows
  // that the second assertion of a response is guarded as well as the first.
  reuse.id = "_response2";
  reuse.assertions[0].id = "_assertion2";
  ResponseParser later = Parser(signer_->Sign(reuse));
  ASSERT_TRUE(later.ParseIdentity(signer_->Metadata()).has_value());
  auto refused = later.CheckReplay();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "assertion \"_assertion2\" already consumed");
}

TEST_F(ResponseParserTest, OneOfSixteenConcurrentSignOnsWins) {
  // Signed and encoded once, so all threads post exactly the same bytes.
  const std::string posted = SamlPosted(signer_->Sign(SamlResponseSpec{}));
  const std::string metadata = signer_->Metadata();
  constexpr int kThreads = 16;
  std::atomic<int> successes{0}, consumed{0};
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ResponseParser p = NewResponseParser(posted, logger_, store_, clock_);
      p.SetAcsURL(testing::kSamlAcs);
      p.SetSpEntityID(testing::kSamlSpEntity);
      // Holds each thread until all 16 have arrived, so that they reach the store as close
      // together as possible.
      start.arrive_and_wait();
      // A thread that leaves here is counted nowhere, so the two totals below would no longer add
      // up to 16 and the test would fail.
      if (!p.ParseIdentity(metadata).has_value()) return;
      auto s = p.CheckReplay();
      if (s.has_value()) {
        ++successes;
      } else if (s.error().Text() == "assertion \"_assertion1\" already consumed") {
        ++consumed;
      }
    });
  }
  // Destroying the jthreads joins them, so both counters are final when they are read.
  threads.clear();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(consumed.load(), kThreads - 1);
}

TEST(ReplayStoreTest, EntriesLiveUntilTheirInstant) {
  auto clock = std::make_shared<testing::FakeClock>(At(kNotBefore));
  ReplayStore store(clock);
  ::tavix::saml::AssertionInfo info;
  // Four kinds of entry: one ending after 10 seconds, one without an end, one whose end cannot be
  // parsed and one with an empty id. The first three are held.
  info.Assertions = {{"with", std::string("2024-01-02T03:00:10Z")},
                     {"without", std::nullopt},
                     {"unreadable", std::string("soon")},
                     {"", std::string("2024-01-02T03:00:10Z")}};
  ASSERT_TRUE(store.CheckAndRecord(info).has_value());
  EXPECT_EQ(store.Size(), 3u) << "an empty id is neither checked nor recorded";

  // This is not a mere query: when the id is free, the call records it anew, here without an end
  // and so for 30 minutes.
  auto again = [&](const std::string& id) {
    ::tavix::saml::AssertionInfo one;
    one.Assertions = {{id, std::nullopt}};
    return store.CheckAndRecord(one).has_value();
  };
  clock->Advance(seconds(9));
  EXPECT_FALSE(again("with"));
  // Exactly at its instant an entry is neither purged nor consumed.
  clock->Advance(seconds(1));
  EXPECT_TRUE(again("with"));
  // Without readable Conditions: 30 minutes from the first use.
  clock->SetWall(At(kNotBefore + 1799));
  // 1799 seconds is one short of the 30 minutes. The refused attempt does not extend the entry,
  // which is why the id is free again at 1800.
  EXPECT_FALSE(again("without"));
  EXPECT_FALSE(again("unreadable"));
  clock->SetWall(At(kNotBefore + 1800));
  EXPECT_TRUE(again("unreadable"));
  // A refusal records nothing of the rest.
  ::tavix::saml::AssertionInfo mixed;
  mixed.Assertions = {{"fresh", std::nullopt}, {"unreadable", std::nullopt}};
  // The id "unreadable" was taken anew by the call just above, so it refuses the pair although
  // "fresh" comes first in the list. That "fresh" is accepted afterwards shows it was not
  // recorded.
  EXPECT_FALSE(store.CheckAndRecord(mixed).has_value());
  EXPECT_TRUE(again("fresh"));
}

TEST(SAMLIdentityTest, CheckNameIDTrims) {
  SAMLIdentity id{" \t a@x.com \n", "", "", "", ""};
  // The check also rewrites the name id in place, without the blanks, tabs and line breaks around
  // it. One that is blank throughout counts as not set rather than as malformed.
  ASSERT_TRUE(id.CheckNameID().has_value());
  EXPECT_EQ(id.NameID, "a@x.com");
  SAMLIdentity blank{" \n ", "", "", "", ""};
  auto s = blank.CheckNameID();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(CodeOf(s.error()), kCodeEmailAttributeNotSet);
}

TEST(ParseMetadataTest, LocalNamesOnly) {
  // Elements are matched by local name whatever their prefix or namespace, and unknown elements
  // and attributes are skipped. The response parser is stricter: metadata without the SAML
  // namespace is refused there.
  auto md = ParseMetadata(
      "<x:Anything xmlns:x=\"urn:other\" entityID=\"https://idp\" extra=\"1\">"
      "<x:IDPSSODescriptor><KeyDescriptor use=\"signing\"/>"
      "<y:SingleSignOnService xmlns:y=\"urn:y\" Binding=\"b1\" Location=\"l1\"/>"
      "<SingleSignOnService Binding=\"b2\" Location=\"l2\"/><Unknown/></x:IDPSSODescriptor>"
      "</x:Anything>");
  ASSERT_TRUE(md.has_value()) << md.error().Text();
  EXPECT_EQ(md->EntityID, "https://idp");
  EXPECT_EQ(md->IDPSSODescriptor.SingleSignOnServices,
            (std::vector<SingleSignOnService>{{"b1", "l1"}, {"b2", "l2"}}));
  // A missing entity id is not an error here; it comes back empty, and checking it is left to the
  // caller.
  auto empty = ParseMetadata("<EntityDescriptor/>");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->EntityID.empty());
  // An unclosed element and a document type declaration are both refused, the latter even though
  // the rest is well formed.
  EXPECT_FALSE(ParseMetadata("<EntityDescriptor>").has_value());
  EXPECT_FALSE(ParseMetadata("<!DOCTYPE x><EntityDescriptor/>").has_value());
}

}  // namespace
}  // namespace tavix::idp::saml
