// SAML sign-on through the service: the AuthnRequest addresses inflated back,
// the assertion consumer's answers over signed responses, and the test nonce.
#include <gtest/gtest.h>
#include <fmt/chrono.h>
#include <zlib.h>

#include <thread>

#include "frame/cfgs/config_keys.h"
#include "idp/service/idp_world.h"
#include "idp/service/sp_info.h"
#include "lib/errors/errs.h"
#include "lib/saml/element.h"
#include "lib/strings/base64.h"
#include "support/saml_documents.h"

namespace tavix::idp {
namespace TAVIX_TEST_UNIT {

using ::tavix::idp::testing::World;
using ::tavix::testing::PlatformHook;
using ::tavix::testing::SamlAssertionSpec;
using ::tavix::testing::SamlPosted;
using ::tavix::testing::SamlResponseSpec;
using ::tavix::testing::SamlSigner;

// Shared by the helpers and tests below; it carries no deadline or cancellation.
const Context kCtx = Context::Background();

// Built on the first call and kept for the whole run, so the metadata that SamlRow stores and the
// signatures that Posted makes come from one and the same signer.
const SamlSigner& Signer() {
  static const SamlSigner signer;
  return signer;
}

// Reduces an error to its code, so the tests do not depend on message wording.
std::string Code(const Error& e) { return errs::GetCodeErr(e).GetErrorCode(); }

// Undoes the compression of a SAMLRequest value after its Base64 layer has been removed. The whole
// input goes through one inflate call into a fixed 64 KB buffer, which is ample for an
// AuthnRequest.
std::string Inflate(const std::string& raw) {
  z_stream zs{};
  // Negative window bits make zlib expect raw DEFLATE data without the zlib header and checksum,
  // which is how the SAML redirect binding packs a request. With plain 15 the header check would
  // fail.
  inflateInit2(&zs, -15);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The buffer is not grown, so a longer or truncated document ends with another code than
  // Z_STREAM_END and fails the expectation below.
  int rc = inflate(&zs, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  // Cuts off the zero bytes behind the inflated text, which would otherwise reach the XML parser.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Returns the first value of the key, percent-decoded. For "?x=a%2Bb" and key "x" the pair is
// "x=a%2Bb", %2B becomes byte 43, and the result is "a+b". A missing key and an empty value both
// give "", so callers cannot tell them apart.
std::string QueryValue(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  std::string query = url.substr(q + 1);
  for (size_t at = 0; at <= query.size();) {
    size_t amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // A search pinned to position 0 is a prefix test. The "=" keeps a key from matching a longer
    // key that starts with the same letters.
    if (pair.rfind(key + "=", 0) == 0) {
      std::string v = pair.substr(key.size() + 1), out;
      for (size_t i = 0; i < v.size(); ++i) {
        // Both hex digits must be present; a cut-off escape at the end is copied as it stands. The
        // extra step of 2 plus the loop's own increment skips the three characters of the escape.
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return "";
}

// The identity provider of the signed test documents, served at the test
// console's domain.
po::IdpPO SamlRow(World& w, std::string system_key = "okta") {
  po::IdpPO row = w.Row("idp-1");
  row.SystemKey = std::move(system_key);
  row.Domain = db::CipherText{std::string("console.example.test")};
  // Must agree with the issuer in the signed responses; the "another issuer" case changes only
  // this field and sign-on is refused.
  row.IssuerID = ::tavix::testing::kSamlIdpIssuer;
  // The sign-on address is taken from this metadata: the google row further down edits nothing but
  // the metadata and the address follows.
  row.Metadata = db::CipherText{Signer().Metadata()};
  row.NameIDMatchAgainst = "email";
  return row;
}

// The steps share one database and each builds on the rows left by the one before: no row, an okta
// row, a google row, the same row disabled, then a default row. Moving a step changes which row
// answers.
TEST(IdpSignOn, AuthnRequestAddresses) {
  World w;
  auto none = w.service->GetIdpSsoURL(kCtx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(Code(none.error()), "CODE_DIRECTORY_IDP_NOT_CONFIG");

  po::IdpPO row = SamlRow(w);
  ASSERT_TRUE(w.idp_dao->Insert(kCtx, row).has_value());
  auto url = w.service->GetIdpSsoURL(kCtx);
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  ASSERT_EQ(url->rfind(std::string(::tavix::testing::kSamlIdpSso) + "?", 0), 0u) << *url;
  // Passes for an empty RelayState as well as for one that is not there, since QueryValue gives ""
  // for both.
  EXPECT_EQ(QueryValue(*url, "RelayState"), "");
  // The layers come off in reverse order: QueryValue removes the percent-encoding, then Base64,
  // then DEFLATE.
  auto raw = strings::Base64Decode(QueryValue(*url, "SAMLRequest"));
  ASSERT_TRUE(raw.has_value());
  auto request = ::tavix::saml::ParseElement(Inflate(*raw));
  ASSERT_TRUE(request.has_value()) << request.error().Text();
  EXPECT_EQ(request->FullTag(), "samlp:AuthnRequest");
  EXPECT_EQ(*request->Get("xmlns:samlp"), "urn:oasis:names:tc:SAML:2.0:protocol");
  EXPECT_EQ(*request->Get("xmlns:saml"), "urn:oasis:names:tc:SAML:2.0:assertion");
  // An underscore and 36 characters, the length of a UUID in text form. An XML ID may not start
  // with a digit, which a bare UUID can do.
  EXPECT_EQ(request->Get("ID")->size(), 37u);
  EXPECT_EQ(request->Get("ID")->front(), '_');
  EXPECT_EQ(*request->Get("Version"), "2.0");
  EXPECT_EQ(*request->Get("ProtocolBinding"), "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST");
  EXPECT_EQ(*request->Get("AssertionConsumerServiceURL"), ::tavix::testing::kSamlAcs);
  EXPECT_EQ(*request->Get("Destination"), ::tavix::testing::kSamlIdpSso);
  // The floor is needed because %S prints fractions of a second when the time point is finer than
  // seconds.
  const auto now = std::chrono::floor<std::chrono::seconds>(w.clock->Now());
  EXPECT_EQ(*request->Get("IssueInstant"), fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now));
  // Get returns a null pointer for an attribute that is not there, so this demands that the
  // optional flags are left out, not sent as "false".
  EXPECT_EQ(request->Get("ForceAuthn"), nullptr);
  EXPECT_EQ(request->Get("IsPassive"), nullptr);
  auto children = request->ChildElements();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->FullTag(), "saml:Issuer");
  EXPECT_EQ(children[0]->Text(), ::tavix::testing::kSamlSpEntity);
  EXPECT_EQ(children[1]->FullTag(), "samlp:NameIDPolicy");
  EXPECT_EQ(*children[1]->Get("AllowCreate"), "true");
  EXPECT_EQ(*children[1]->Get("Format"), "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");

  // The test address carries a nonce; the sign-on address keeps its own query.
  auto test = w.service->GetIdpSsoTestURL(kCtx);
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(QueryValue(*test, "RelayState").size(), 32u);

  // Removes the okta row, so the google row inserted next is the one that answers.
  ASSERT_TRUE(w.service->DelSamlIdp(kCtx).has_value());
  po::IdpPO google = SamlRow(w, "google");
  google.UniqueID = "idp-2";
  std::string md = Signer().Metadata();
  const std::string sso = ::tavix::testing::kSamlIdpSso;
  // Metadata is XML, so the ampersand has to be written as an entity; the parsed address ends in
  // "?z=2&a=1". This gives the sign-on address a query of its own that the SAML parameters must
  // join.
  md.replace(md.find(sso), sso.size(), sso + "?z=2&amp;a=1");
  google.Metadata = db::CipherText{md};
  ASSERT_TRUE(w.idp_dao->Insert(kCtx, google).has_value());
  auto chooser = w.service->GetIdpSsoURL(kCtx);
  ASSERT_TRUE(chooser.has_value()) << chooser.error().Text();
  ASSERT_EQ(chooser->rfind("https://accounts.google.com/AccountChooser?continue=", 0), 0u);
  // The whole sign-on address travels as one parameter of the account chooser. QueryValue takes
  // off that outer encoding only, so the inner address keeps its own escapes.
  const std::string inner = QueryValue(*chooser, "continue");
  // In byte order the capital S sorts before a and z, so SAMLRequest leads although the stored
  // address already had two parameters.
  ASSERT_EQ(inner.rfind(sso + "?SAMLRequest=", 0), 0u) << inner;
  EXPECT_NE(inner.find("&a=1&z=2"), std::string::npos) << inner;  // keys sorted

  // A disabled row and a default row without metadata.
  google.Status = 2;
  ASSERT_TRUE(w.idp_dao->Update(kCtx, google).has_value());
  EXPECT_EQ(Code(w.service->GetIdpSsoURL(kCtx).error()), "CODE_DIRECTORY_IDP_DISABLED");
  // The new default row now answers instead of the disabled one, and a row without metadata gives
  // the same code as no row at all.
  ASSERT_TRUE(w.service->InitIdpByType(kCtx, "entra-id", "org1").has_value());
  EXPECT_EQ(Code(w.service->GetIdpSsoTestURL(kCtx).error()), "CODE_DIRECTORY_IDP_NOT_CONFIG");
}

// A response signed by `key` for the NameID, with its own assertion id.
std::string Posted(const std::string& name_id, const std::string& assertion_id,
                   const std::string& key = "idp") {
  SamlResponseSpec spec;
  spec.assertions[0].name_id = name_id;
  // An assertion id is accepted once per world, so callers pass a new one unless they test a
  // replay.
  spec.assertions[0].id = assertion_id;
  // Valid for the whole test, also after the clock has moved on 10 minutes.
  spec.assertions[0].bearer_not_on_or_after = "2024-01-02T03:30:00Z";
  return SamlPosted(Signer().Sign(spec, key));
}

// A world ready for sign-on, with VQS switched on, one okta row and the settings that activation
// needs. The base constructor has already started the service, so the row and settings made here
// must take effect on a running service.
struct SignOnWorld : World {
  SignOnWorld() {
    UseVqs(true);
    row = SamlRow(*this);
    EXPECT_TRUE(idp_dao->Insert(kCtx, row).has_value());
    // The id "pm-1" is the one the activation calls are later expected to carry as pm_id.
    EXPECT_TRUE(
        cfg->SetJsonText(cfgs::kIdpPmInfo, R"({"id":"pm-1","name":"Corp","status":1,"source":8})"));
  }
  // Registers the user on the cloud-side platform and returns the generated id, which the expected
  // link and the status checks need.
  std::string AddUser(const std::string& email, const std::string& status) {
    return cloud.AddUser(
        {{"user_email", email}, {"email", email}, {"status", status}})["unique_id"];
  }
  // Posts the form as the browser would. A value is the address to redirect to, or "" for a test
  // sign-on; it may also carry an err_code, so has_value() alone does not mean that the user got
  // in.
  Result<std::string> SignOn(const std::string& posted, const std::string& relay = "") {
    model::SAMLResponse form;
    form.Response = posted;
    form.RelayState = relay;
    return service->SamlSignOn(kCtx, form);
  }
  // The local copy of the stored row. Changing it has no effect until a test writes it back with
  // Update.
  po::IdpPO row;
  int next = 0;
  // Gives "_a1", "_a2" and so on. The numbers restart in each world, which is fine because used
  // assertion ids are remembered per world.
  std::string NextId() { return "_a" + std::to_string(++next); }
};

const std::string kPortal = "https://console.example.test/idpLogin/";

// Successful sign-ons run in the shared world w, and each failure gets a world of its own. The
// last part covers errors raised before a usable row is found, which come back as errors because
// no portal address is chosen yet.
TEST(IdpSignOn, AnswersOfTheAssertionConsumer) {
  SignOnWorld w;
  const std::string active = w.AddUser("active@corp.example", "ACTIVE");
  // Contains the one-time code of this user, so the loop at the end of the test also checks that
  // the complete link never shows up in the log.
  const std::string link =
      "brevix-standard://brevix-standard/idp?dn=console.example.test&url=brevix-standard://"
      "brevix-standard/credential?a=http://127.0.0.1/hub&id=" +
      active + "&code=code-" + active + "&src=vqs";
  auto ok = w.SignOn(Posted("active@corp.example", w.NextId()));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, kPortal + "?url=" + link);
  EXPECT_EQ(w.CallsOf(w.cloud, "user_updateSsoTestSuccess").size(), 1u);
  // An active user must be left alone; only the states in the loop below need an activation call.
  EXPECT_TRUE(w.CallsOf(w.cloud, "user_profileMasterUpdateUsersLifecycleStatus").empty());

  for (const std::string status : {"PENDING", "DEACTIVATED"}) {
    SCOPED_TRACE(status);
    const std::string email = status + "@corp.example";
    const std::string id = w.AddUser(email, status);
    // Forgets the calls made so far, so that the count of exactly one activation refers to this
    // sign-on alone.
    w.cloud.ClearCalls();
    auto r = w.SignOn(Posted(email, w.NextId()));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_NE(r->find("?url="), std::string::npos);
    auto activated = w.CallsOf(w.cloud, "user_profileMasterUpdateUsersLifecycleStatus");
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_NE(activated[0].params.find("\"pm_id\":\"pm-1\""), std::string::npos);
    EXPECT_NE(activated[0].params.find("\"operation\":\"activate\""), std::string::npos);
    // Reads the state back from the platform: the call must have worked, not merely have been
    // sent.
    EXPECT_EQ((*w.cloud.User(id))["status"], "ACTIVE");
  }

  // One refused sign-on: an optional change to the world, the response to post and the err_code
  // expected in the portal address.
  struct Case {
    std::string name;
    std::function<void(SignOnWorld&)> setup;
    std::string posted;  // empty: a fresh valid response for active@corp.example
    std::string err_code;
  };
  // Signed once and kept, because a replay has to repeat the same response with the same assertion
  // id.
  const std::string replayed = Posted("active@corp.example", "_replayed");
  ASSERT_TRUE(w.SignOn(replayed).has_value());
  const Case cases[] = {
      {"not base64", nullptr, "%%%", "CODE_DIRECTORY_ERROR"},
      {"another issuer",
       [](SignOnWorld& x) {
         // The response stays valid and the stored row changes, so the issuer comparison is the
         // only thing that can fail.
         x.row.IssuerID = "https://other";
         ASSERT_TRUE(x.idp_dao->Update(kCtx, x.row).has_value());
       },
       "", "CODE_DIRECTORY_IDP_INVALID_ISSUER_ID"},
      {"signed by another key", nullptr, Posted("active@corp.example", "_x1", "attacker"),
       "CODE_DIRECTORY_IDP_FAILED_TO_PARSE_SAML_ASSERTION"},
      {"not an e-mail", nullptr, Posted("john", "_x2"),
       "CODE_DIRECTORY_IDP_INVALID_NAME_ID_MATCH_AGAINST"},
      {"consumed before", nullptr, replayed, "CODE_DIRECTORY_IDP_SAML_INVALID_RESPONSE"},
      {"nobody with that e-mail", nullptr, Posted("nobody@corp.example", "_x3"),
       "CODE_DIRECTORY_IDP_IF_NO_MATCHES_FOUND_REDIRECT"},
      {"neither email nor username",
       [](SignOnWorld& x) {
         // No look-up exists for this setting, so the outcome equals that of an unknown user
         // although the account is there.
         x.row.NameIDMatchAgainst = "phone";
         ASSERT_TRUE(x.idp_dao->Update(kCtx, x.row).has_value());
       },
       "", "CODE_DIRECTORY_IDP_IF_NO_MATCHES_FOUND_REDIRECT"},
      {"look-up fails",
       [](SignOnWorld& x) { x.cloud.AddHook("user_getUserByUserEmail", PlatformHook{}); }, "",
       "CODE_DIRECTORY_ERROR"},
      {"link fails",
       [](SignOnWorld& x) { x.cloud.AddHook("credential_storeRecordAndCode", PlatformHook{}); }, "",
       "CODE_DIRECTORY_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case, as the setups change the row and install platform hooks that would
    // spoil later cases.
    SignOnWorld x;
    x.AddUser("active@corp.example", "ACTIVE");
    if (c.setup) c.setup(x);
    // The earlier post to w does not count in this world, so the response has to be used up here
    // first.
    if (c.name == "consumed before") ASSERT_TRUE(x.SignOn(replayed).has_value());
    x.cloud.ClearCalls();
    auto r = x.SignOn(c.posted.empty() ? Posted("active@corp.example", x.NextId()) : c.posted);
    // With the row known, even a failure is a value: the browser is sent to the portal with an
    // err_code.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, kPortal + "?err_code=" + c.err_code);
    EXPECT_TRUE(x.CallsOf(x.cloud, "user_updateSsoTestSuccess").empty());
  }

  // Before the row is known: the error itself.
  SignOnWorld x;
  x.row.Status = 2;
  ASSERT_TRUE(x.idp_dao->Update(kCtx, x.row).has_value());
  EXPECT_EQ(Code(x.SignOn(Posted("active@corp.example", "_y")).error()),
            "CODE_DIRECTORY_IDP_DISABLED");
  // With no row left the assertion consumer answers NOT_FOUND, whereas GetIdpSsoURL reports the
  // same state as NOT_CONFIG.
  ASSERT_TRUE(x.service->DelSamlIdp(kCtx).has_value());
  EXPECT_EQ(Code(x.SignOn(Posted("active@corp.example", "_z")).error()),
            "CODE_DIRECTORY_IDP_NOT_FOUND");
  for (const std::string& line : w.logger->Lines()) {
    EXPECT_EQ(line.find(link), std::string::npos) << line;
  }
}

// Checks that two match settings naming the same address cost one platform call, and that the
// cloud proxy moves both the success and the error redirect to the account host.
TEST(IdpSignOn, EmailAndUsernameLookUpOnceAndTheProxyPortal) {
  SignOnWorld w;
  w.AddUser("active@corp.example", "ACTIVE");
  // The space after the comma is deliberate input: the entries have to be recognised with it.
  w.row.NameIDMatchAgainst = "email, username";
  ASSERT_TRUE(w.idp_dao->Update(kCtx, w.row).has_value());
  w.props->Set(kPropOrgCloudProxy, "true");
  w.cloud.ClearCalls();
  auto r = w.SignOn(Posted("active@corp.example", w.NextId()));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(w.CallsOf(w.cloud, "user_getUserByUserEmail").size(), 1u);
  EXPECT_EQ(r->rfind("https://account.tavixcloud.com/idpLogin/index.html?url=", 0), 0u) << *r;
  auto bad = w.SignOn(Posted("nobody@corp.example", w.NextId()));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->rfind("https://account.tavixcloud.com/idpLogin/index.html?err_code=", 0), 0u);
}

// Follows a nonce from the test address back through RelayState: first use, second use, and use
// after it has expired. Each post has a new assertion id, so a refusal can't come from the replay
// check.
TEST(IdpSignOn, TestNonceIsUsedOnceWithinTenMinutes) {
  SignOnWorld w;
  auto url = w.service->GetIdpSsoTestURL(kCtx);
  ASSERT_TRUE(url.has_value());
  const std::string nonce = QueryValue(*url, "RelayState");
  // A test matches no account: nobody has this e-mail.
  auto test = w.SignOn(Posted("nobody@corp.example", w.NextId()), nonce);
  ASSERT_TRUE(test.has_value()) << test.error().Text();
  // An empty address marks a finished test; a real sign-on would return a portal address.
  EXPECT_EQ(*test, "");
  EXPECT_TRUE(w.CallsOf(w.cloud, "user_getUserByUserEmail").empty());
  // The success is reported although no account was looked up.
  EXPECT_EQ(w.CallsOf(w.cloud, "user_updateSsoTestSuccess").size(), 1u);
  // The second use is a normal sign-on.
  auto again = w.SignOn(Posted("nobody@corp.example", w.NextId()), nonce);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, kPortal + "?err_code=CODE_DIRECTORY_IDP_IF_NO_MATCHES_FOUND_REDIRECT");

  // After 600 s a nonce is a normal sign-on too.
  auto late_url = w.service->GetIdpSsoTestURL(kCtx);
  ASSERT_TRUE(late_url.has_value());
  // One second past the limit of 600. The response itself is still valid, as Posted gives it a
  // late expiry.
  w.clock->Advance(std::chrono::seconds(601));
  auto late =
      w.SignOn(Posted("nobody@corp.example", w.NextId()), QueryValue(*late_url, "RelayState"));
  ASSERT_TRUE(late.has_value());
  EXPECT_NE(late->find("err_code=CODE_DIRECTORY_IDP_IF_NO_MATCHES_FOUND_REDIRECT"),
            std::string::npos);
}

// Marking an assertion as used must be one atomic step. With a separate check and write, two
// threads could both find the id unused and both sign on.
TEST(IdpSignOn, OneResponsePostedSixteenTimesSignsOnOnce) {
  SignOnWorld w;
  w.AddUser("active@corp.example", "ACTIVE");
  const std::string posted = Posted("active@corp.example", "_once");
  // Sized before the threads start, so each one writes to its own element and no lock or
  // reallocation is involved.
  std::vector<std::string> answers(16);
  {
    // The inner block ends the life of the vector, and each jthread joins in its destructor, so
    // all answers are written before they are counted.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. "error" matches
      // neither count below, so an outright failure breaks the sum of 1 and 15.
      threads.emplace_back([&, i] { answers[i] = w.SignOn(posted).value_or("error"); });
    }
  }
  EXPECT_EQ(
      std::count_if(answers.begin(), answers.end(),
                    [](const std::string& a) { return a.find("?url=") != std::string::npos; }),
      1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(),
                       kPortal + "?err_code=CODE_DIRECTORY_IDP_SAML_INVALID_RESPONSE"),
            15);
}

}  // namespace
}  // namespace tavix::idp
