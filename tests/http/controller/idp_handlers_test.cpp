// The identity-provider handlers end to end: adding the provider with the
// console's certificates, the sign-on answers, delegated log-in and the
// user certificates, through the real server, service and store.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "frame/cfgs/config_keys.h"
#include "frame/metadata/action_record.h"
#include "http/controller/idp_front.h"
#include "support/saml_documents.h"
#include "support/test_ca.h"
#include "support/build_paths.h"

namespace tavix::controller {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::HttpAnswer;
using ::tavix::testing::TestCa;
using ::tavix::testing::TestCert;
using testing::IdpFront;
using testing::Json;

// Drives the handlers by curl and checks both sides of each request: the answer's code and the
// effects left in the store, the console core, the network server or the scripted directory. The
// add test runs a table of cases over one front and resets state between rows, while the other
// tests build a front of their own. Sign-on tests use a derived front with a provider row already
// stored, whose metadata and posted responses come from the same signer. Refusals arrive as HTTP
// 200 with the reason in "codeS", so status alone proves little.
const Context kCtx = Context::Background();

const std::string kMetadata =
    "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
    "entityID=\"https://idp.corp.example/entity\"><md:IDPSSODescriptor>"
    "<md:SingleSignOnService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
    "Location=\"https://idp.corp.example/post\"/></md:IDPSSODescriptor></md:EntityDescriptor>";

// Linear search by key that gives nullptr when no record has it, so callers check the pointer
// before reading it.
std::shared_ptr<const metadata::ActionRecord> Record(const std::string& key) {
  for (const auto& r : metadata::ListActionRecord()) {
    if (r->GetKey() == key) return r;
  }
  return nullptr;
}

// The temporary stream is closed at the end of the statement, so the text is on disk before curl
// opens the file.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One row of the add test. The loop resets the front, runs setup, posts the form and compares the
// rest. The changes must match exactly and in order, so an empty list demands that the console
// core was left alone.
struct AddCase {
  std::string name;
  std::vector<std::string> form;         // curl -F fields
  std::function<void(IdpFront&)> setup;  // before the request
  std::string code;                      // "codeS" of the answer
  std::string noted;                     // in the action record's error text
  std::vector<std::string> changes;      // on the console core
  // Counted for this request alone, as the difference between two readings of the network server's
  // total.
  size_t direct_connects = 0;
  std::string stored_cert_id;  // the provider's certificate id, when stored
};

TEST(IdpHandlers, AddIdpWithConsoleCertificates) {
  // One front serves all the rows, so whatever a row alters has to be undone at the top of the
  // loop.
  IdpFront f;
  TestCa ca(f.w.dir / "ca");
  const TestCert con = ca.IssueServer("con", {"con.example"});
  const TestCert wild = ca.IssueServer("wild", {"*.example.com"});
  // Issued without DNS names, for the row in which such a certificate is accepted for x.example.
  const TestCert bare = ca.IssueClient("bare", "no dns names");
  const auto dir = f.w.dir.path();
  WriteFile(dir / "md.xml", kMetadata);
  // In a curl form "@" uploads the file's content together with its base name, which is why the
  // stored MetadataName is expected to be "md.xml" and not the full path.
  auto files = [&](const TestCert& c) {
    return std::vector<std::string>{"metadata=@" + (dir / "md.xml").string(),
                                    "ssl_cert=@" + c.cert_file.string(),
                                    "ssl_key=@" + c.key_file.string()};
  };
  // Takes the form by value, so the vector it extends belongs to this row.
  auto with = [](std::vector<std::string> form, std::vector<std::string> more) {
    form.insert(form.end(), more.begin(), more.end());
    return form;
  };
  // The flag stays set on the shared store until the loop clears it for the next row.
  auto fail_insert = [](IdpFront& x) { x.w.failing_idp_dao->fail_insert = true; };
  auto proxy = [](IdpFront& x) { x.w.props->Set("idp.org_cloud_proxy.enable", "true"); };

  // Three certificate paths show in the expected changes. An unknown certificate is created and
  // activated as cert-1, a known inactive one gets only "activate known", and a known active one
  // causes no change. For names, *.example.com covers sso.example.com:8443 once the port is
  // ignored, but not example.com itself. The port still reaches the console core in "create
  // sso.example.com:8443". Rows expecting cert-1 need Reset to restart the ids.
  const std::vector<AddCase> cases = {
      {"created for its domain",
       with(files(con), {"domain=con.example"}),
       nullptr,
       "CODE_SUCCESS",
       "",
       {"create con.example", "activate cert-1"},
       1,
       "cert-1"},
      {"another domain",
       with(files(con), {"domain=other.example"}),
       nullptr,
       "CODE_DIRECTORY_PARAMS_INVALID",
       "domain and cert not match",
       {},
       0,
       ""},
      {"wildcard name, host with port",
       with(files(wild), {"domain=sso.example.com:8443"}),
       nullptr,
       "CODE_SUCCESS",
       "",
       {"create sso.example.com:8443", "activate cert-1"},
       1,
       "cert-1"},
      {"wildcard never matches its own suffix",
       with(files(wild), {"domain=example.com"}),
       nullptr,
       "CODE_DIRECTORY_PARAMS_INVALID",
       "domain and cert not match",
       {},
       0,
       ""},
      {"no DNS names matches any domain",
       with(files(bare), {"domain=x.example"}),
       nullptr,
       "CODE_SUCCESS",
       "",
       {"create x.example", "activate cert-1"},
       1,
       "cert-1"},
      {"known active certificate reused",
       with(files(con), {"domain=con.example"}),
       [&](IdpFront& x) { x.core.Add("known", con.cert_pem, true); },
       "CODE_SUCCESS",
       "",
       {},
       1,
       "known"},
      {"known inactive certificate activated",
       with(files(con), {"domain=con.example"}),
       [&](IdpFront& x) { x.core.Add("known", con.cert_pem, false); },
       "CODE_SUCCESS",
       "",
       {"activate known"},
       1,
       "known"},
      {"chosen by cert_id",
       {"metadata=@" + (dir / "md.xml").string(), "cert_id= picked ", "domain=con.example"},
       [&](IdpFront& x) { x.core.Add("picked", bare.cert_pem, false); },
       "CODE_SUCCESS",
       "",
       {"activate picked"},
       1,
       "picked"},
      {"storage console",
       with(files(con), {"domain=con.example"}),
       [](IdpFront& x) { x.core.SetModel("UNVR"); },
       "CODE_DIRECTORY_IDP_UNSUPPORT_DEVICE_TYPE",
       "idp unsupport device type: UNVR ",
       {},
       0,
       ""},
      {"neither metadata nor cert",
       {"ssl_cert=@" + con.cert_file.string(), "ssl_key=@" + con.key_file.string(),
        "domain=con.example"},
       nullptr,
       "CODE_DIRECTORY_PARAMS_INVALID",
       "CODE_DIRECTORY_PARAMS_INVALID",
       {},
       0,
       ""},
      {"certificate without its key",
       {"metadata=@" + (dir / "md.xml").string(), "ssl_cert=@" + con.cert_file.string(),
        "domain=con.example"},
       nullptr,
       "CODE_DIRECTORY_PARAMS_INVALID",
       "",
       {},
       0,
       ""},
      {"console core refuses the certificate",
       with(files(con), {"domain=con.example"}),
       [](IdpFront& x) { x.core.FailCreate(); },
       "CODE_DIRECTORY_PARAMS_INVALID",
       "",
       {},
       0,
       ""},
      {"store fails: the created certificate goes",
       with(files(con), {"domain=con.example"}),
       fail_insert,
       "CODE_DIRECTORY_ERROR",
       "insert refused",
       {"create con.example", "delete cert-1"},
       0,
       ""},
      {"store fails: a known certificate stays",
       with(files(con), {"domain=con.example"}),
       [&](IdpFront& x) {
         // Active from the start, so neither an activation nor a deletion may show up. Undoing a
         // failed insert concerns the certificate this request created, as in the row before with
         // "delete cert-1", and not one the console already had.
         x.core.Add("known", con.cert_pem, true);
         x.w.failing_idp_dao->fail_insert = true;
       },
       "CODE_DIRECTORY_ERROR",
       "insert refused",
       {},
       0,
       ""},
      {"store fails: a chosen certificate stays",
       {"metadata=@" + (dir / "md.xml").string(), "cert_id=picked", "domain=con.example"},
       [&](IdpFront& x) {
         // The same rule when the caller names the certificate by cert_id: the request did not
         // create it, so it must survive the failed insert.
         x.core.Add("picked", bare.cert_pem, true);
         x.w.failing_idp_dao->fail_insert = true;
       },
       "CODE_DIRECTORY_ERROR",
       "insert refused",
       {},
       0,
       ""},
      {"proxy mode without an organisation",
       with(files(con), {"domain=con.example"}),
       proxy,
       "CODE_DIRECTORY_SETUP_NEED_WAIT_PING_SUCCESS",
       "org id is empty",
       {},
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting comes before setup, since setup may add certificates or change the model on the
    // same core.
    f.core.Reset();
    f.w.failing_idp_dao->fail_insert = false;
    f.w.props->Set("idp.org_cloud_proxy.enable", "false");
    // Removes the provider left by the previous row. Otherwise GetLast below could return that
    // row, and a refused request would seem to have stored something.
    ASSERT_TRUE(f.w.service->DelSamlIdp(kCtx).has_value());
    // Rows with nullptr hold an empty std::function, and calling one would throw.
    if (c.setup) c.setup(f);
    // Read after setup and just before the request, so earlier rows do not count.
    const size_t connects = f.DirectConnects();
    std::vector<std::string> args = {"-X", "POST"};
    for (const auto& field : c.form) {
      args.push_back("-F");
      args.push_back(field);
    }
    HttpAnswer a = f.Call("/api/v1/idp/identity_provider", args);
    // Holds for the refused rows too; the outcome is in "codeS".
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Json(a)["codeS"], c.code) << a.body;
    EXPECT_EQ(f.core.Changes(), c.changes);
    EXPECT_EQ(f.DirectConnects() - connects, c.direct_connects);
    auto record = Record("setup-add_idp");
    ASSERT_NE(record, nullptr);
    if (c.code == "CODE_SUCCESS") {
      EXPECT_TRUE(record->Succss);
    } else {
      EXPECT_EQ(record->ErrCode, c.code);
      // Rows that leave noted empty pass here with any text, because find("") returns 0. For them
      // the error code is the real check.
      EXPECT_NE(record->ErrString.find(c.noted), std::string::npos) << record->ErrString;
    }
    auto row = f.w.idp_dao->GetLast(kCtx);
    ASSERT_TRUE(row.has_value());
    if (c.stored_cert_id.empty()) {
      // Both outcomes count as nothing stored: no row at all, or a row without a certificate id.
      EXPECT_TRUE(!row->has_value() || (*row)->CertID.empty());
    } else {
      ASSERT_TRUE(row->has_value());
      EXPECT_EQ((*row)->CertID, c.stored_cert_id);
      EXPECT_EQ((*row)->MetadataName, "md.xml");
    }
  }
}

// Proxy mode needs an organisation id from the hub. With org7 and the environment stg the stored
// domain becomes org7.idp.stg.tavixcloud.com, and the form's ignored.example is dropped. The form
// carries no certificate, and a host ping that has not passed does not stop the add.
TEST(IdpHandlers, AddIdpInProxyModeTakesTheOrganisationDomain) {
  IdpFront f;
  WriteFile(f.w.dir / "md.xml", kMetadata);
  f.w.props->Set("idp.org_cloud_proxy.enable", "true");
  f.w.props->Set("cloud.env", "stg");
  f.w.UseVqs(true);
  f.w.cloud.SetHubInfo({{"org_id", "org7"}, {"host_ping_passed", false}});
  HttpAnswer a = f.Call("/api/v1/idp/identity_provider",
                        {"-X", "POST", "-F", "metadata=@" + (f.w.dir / "md.xml").string(), "-F",
                         "domain=ignored.example", "-F", "name=Corp"});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Json(a)["codeS"], "CODE_SUCCESS") << a.body;
  auto row = f.w.idp_dao->GetLast(kCtx).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Domain.String(), "org7.idp.stg.tavixcloud.com");
  EXPECT_TRUE(row->CertID.empty());
  // Neither a certificate nor direct connect in proxy mode.
  EXPECT_TRUE(f.core.Changes().empty());
  // An absolute count is right here, as this front has served a single request.
  EXPECT_EQ(f.DirectConnects(), 0u);
}

TEST(IdpHandlers, DetailRefusedOnStorageConsoles) {
  IdpFront f;
  // The same request succeeds before the model changes, so the refusal below can be put down to
  // the model alone.
  EXPECT_EQ(Json(f.Call("/api/v1/idp/identity_provider"))["code"], 1);
  f.core.SetModel("UNVR-PRO");
  EXPECT_EQ(Json(f.Call("/api/v1/idp/identity_provider"))["codeS"],
            "CODE_DIRECTORY_IDP_UNSUPPORT_DEVICE_TYPE");
}

TEST(IdpHandlers, UserCertificatesWithoutTheirKeys) {
  IdpFront f;
  f.core.Add("c1", "", true);
  HttpAnswer a = f.Call("/api/v1/idp/cert/userCertificates");
  ASSERT_EQ(a.status, 200);
  auto body = Json(a);
  ASSERT_EQ(body["data"].size(), 1u) << a.body;
  EXPECT_FALSE(body["data"][0].contains("key"));
  // Searches the raw text as well, so key material under some other field name would also be
  // caught.
  EXPECT_EQ(a.body.find("PRIVATE-"), std::string::npos);
  // Every other field the console core sent comes back as it was sent.
  auto sent = f.core.Listed();
  ASSERT_EQ(sent.size(), 1u);
  // With the key removed from the sent object, comparing whole objects shows a dropped, renamed or
  // altered field.
  sent[0].erase("key");
  EXPECT_EQ(body["data"][0], sent[0]) << a.body;
}

// ----- sign-on

const ::tavix::testing::SamlSigner& Signer() {
  // Built on first use and then shared. The metadata stored in the provider row and the signatures
  // on posted responses must come from one signer, or verification would fail.
  static const ::tavix::testing::SamlSigner signer;
  return signer;
}

std::string Posted(const std::string& name_id, const std::string& assertion_id) {
  ::tavix::testing::SamlResponseSpec spec;
  spec.assertions[0].name_id = name_id;
  spec.assertions[0].id = assertion_id;
  // A fixed instant, so the assertion is accepted only while the service's clock stands before it.
  // Move the two together.
  spec.assertions[0].bearer_not_on_or_after = "2024-01-02T03:30:00Z";
  return ::tavix::testing::SamlPosted(Signer().Sign(spec, "idp"));
}

// Stores the provider through the DAO, without the add handler. Issuer and metadata must agree
// with what Signer signs, and matching against "email" means the name id in a response has to
// equal a user's email. The base constructor has already started the server, so the row must be in
// place before the first Post.
struct SignOnFront : IdpFront {
  SignOnFront() {
    w.UseVqs(true);
    po::IdpPO row = w.Row("idp-1");
    row.Domain = db::CipherText{std::string("console.example.test")};
    row.IssuerID = ::tavix::testing::kSamlIdpIssuer;
    row.Metadata = db::CipherText{Signer().Metadata()};
    row.NameIDMatchAgainst = "email";
    EXPECT_TRUE(w.idp_dao->Insert(kCtx, row).has_value());
    EXPECT_TRUE(w.cfg->SetJsonText(cfgs::kIdpPmInfo,
                                   R"({"id":"pm-1","name":"Corp","status":1,"source":8})"));
  }
  HttpAnswer Post(const std::string& posted, const std::string& relay = "") {
    // Base64 may contain "+", which a form decoder reads as a space, hence --data-urlencode. curl
    // encodes the part after the first "=" and keeps the field name.
    std::vector<std::string> args = {"-X", "POST", "--data-urlencode", "SAMLResponse=" + posted};
    if (!relay.empty()) {
      args.push_back("--data-urlencode");
      args.push_back("RelayState=" + relay);
    }
    return Call("/api/v1/idp/sso/saml", args);
  }
  int next = 0;
  // Gives _a1, _a2 and so on, so no two posts of a test share an assertion id. The underscore is
  // needed because an XML id may not start with a digit.
  std::string NextId() { return "_a" + std::to_string(++next); }
};

// Goes through four outcomes on one front: redirect to the portal, the success page, the script
// used when the page is missing, and the error envelope once the provider is gone. The order
// matters, because the later steps change path.static and delete the provider.
TEST(IdpHandlers, SignOnRedirectsOrClosesTheTestPage) {
  SignOnFront f;
  const std::string portal = "https://console.example.test/idpLogin/";
  struct Case {
    std::string user_id;
    std::string escaped;  // how the id reads in "Location"
  };
  // The user id lands in a response header, so bytes outside plain text must be escaped: é is C3
  // A9 in UTF-8 and becomes %C3%A9, and CR LF becomes %0D%0A.
  for (const Case& c : std::vector<Case>{{"u-plain", "u-plain"},
                                         {"u\xC3\xA9", "u%C3%A9"},
                                         {"u\r\nSet-Cookie:x", "u%0D%0ASet-Cookie:x"}}) {
    SCOPED_TRACE(c.escaped);
    // Reads the counter before NextId raises it: user0 goes with _a1, user1 with _a2.
    const std::string email = "user" + std::to_string(f.next) + "@corp.example";
    f.w.cloud.AddUser(
        {{"unique_id", c.user_id}, {"user_email", email}, {"email", email}, {"status", "ACTIVE"}});
    HttpAnswer a = f.Post(Posted(email, f.NextId()));
    ASSERT_EQ(a.status, 302) << a.body;
    EXPECT_TRUE(a.body.empty());
    const std::string link =
        "brevix-standard://brevix-standard/idp?dn=console.example.test&url=brevix-standard://"
        "brevix-standard/credential?a=http://127.0.0.1/hub&id=" +
        c.escaped + "&code=code-" + c.escaped + "&src=vqs";
    EXPECT_EQ(a.headers["location"], portal + "?url=" + link);
    // An unescaped line break in the third id would end Location and start a Set-Cookie header of
    // its own.
    EXPECT_EQ(a.headers.count("set-cookie"), 0u);
  }

  // A finished configuration test: the page under "path.static".
  auto test_url = f.w.service->GetIdpSsoTestURL(kCtx);
  ASSERT_TRUE(test_url.has_value());
  // 11 is the length of "RelayState=", and the 32 characters after it are the state. Sent back
  // with the response, it selects the test page over the redirect.
  const std::string relay = test_url->substr(test_url->find("RelayState=") + 11, 32);
  f.w.cloud.AddUser(
      {{"user_email", "t@corp.example"}, {"email", "t@corp.example"}, {"status", "ACTIVE"}});
  HttpAnswer page = f.Post(Posted("t@corp.example", f.NextId()), relay);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  std::ifstream in(std::string(TAVIX_SOURCE_DIR) + "/static/configs/sso_test_success.html");
  EXPECT_EQ(page.body, std::string(std::istreambuf_iterator<char>(in), {}));

  // Without the page: the closing script.
  f.w.props->Set("path.static", (f.w.dir / "nothing").string());
  test_url = f.w.service->GetIdpSsoTestURL(kCtx);
  const std::string relay2 = test_url->substr(test_url->find("RelayState=") + 11, 32);
  HttpAnswer script = f.Post(Posted("t@corp.example", f.NextId()), relay2);
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "<script>window.close();</script>");
  // 8 characters for the opening tag, 15 for window.close(); and 9 for the closing tag.
  EXPECT_EQ(script.body.size(), 32u);
  EXPECT_TRUE(f.w.logger->Has("Failed to read SSO success screen: "));

  // No provider: the service's code in the envelope.
  ASSERT_TRUE(f.w.service->DelSamlIdp(kCtx).has_value());
  HttpAnswer none = f.Post(Posted("t@corp.example", f.NextId()));
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(Json(none)["codeS"], "CODE_DIRECTORY_IDP_NOT_FOUND") << none.body;
}

// ----- delegated log-in

TEST(IdpHandlers, DelegatedLogInBlocksAnAddressAfterFiveRefusals) {
  IdpFront f;
  f.w.UseVqs(true);
  f.w.RegisterDirectory("ldap");
  model::LdapUser user;
  user.Email = "ann@corp.example";
  user.FirstName = "Ann";
  user.DN = "uid=ann,dc=corp";
  f.w.scripted_directory->directory_users["ann@corp.example"] = {user, "right"};
  // The lambda is called on the spot, because the setting has to be changed before the value is
  // passed on.
  f.w.importer->SetProvisionSettings([] {
    models::ProvisionSettings s;
    s.DelegateAuth = 1;
    return s;
  }());
  ASSERT_TRUE(f.w.cfg->SetJsonText(cfgs::kIdpPmInfo,
                                   R"({"id":"pm-1","name":"Corp","status":1,"source":4})"));
  auto login = [&](const std::string& password, const std::string& from) {
    std::vector<std::string> args = {
        "-X",     "POST",
        "-H",     "Content-Type: application/json",
        "--data", R"({"username":"ann@corp.example","password":")" + password + "\"}"};
    if (!from.empty()) {
      args.push_back("-H");
      args.push_back("X-Forwarded-For: " + from);
    }
    return Json(f.Call("/api/v1/idp/ldap/delegate/login", args));
  };
  EXPECT_EQ(login("right", "10.0.0.1")["code"], 1);
  for (int i = 0; i < 5; ++i) {
    // Runs wrong, empty, wrong, empty, wrong: an empty password counts as a refusal like a wrong
    // one.
    EXPECT_EQ(login(i % 2 ? "" : "wrong", "10.0.0.1")["codeS"],
              "CODE_DIRECTORY_INVALID_CREDENTIALS");
  }
  // Taken after the fifth refusal, so the later comparison shows whether the blocked attempt
  // reached the directory.
  const int calls = f.w.scripted_directory->delegate_calls;
  // The code of any refused log-in; the message tells the block apart from
  // a typo, and for how long it runs.
  auto blocked = login("right", "10.0.0.1");
  EXPECT_EQ(blocked["code"], 0);
  EXPECT_EQ(blocked["codeS"], "CODE_DIRECTORY_INVALID_CREDENTIALS");
  const std::string msg = blocked.value("msg", "");
  EXPECT_TRUE(msg.starts_with("IP blocked due to repeated auth failures, retry after ")) << msg;
  // The full 900 seconds are left only if the guard's clock has not moved on since the block
  // began.
  EXPECT_TRUE(msg.ends_with(" (900 s left)")) << msg;
  EXPECT_EQ(f.w.scripted_directory->delegate_calls, calls);  // refused before the directory
  EXPECT_EQ(login("right", "10.0.0.2")["code"], 1);
  // Without the proxy's header the caller is never blocked.
  for (int i = 0; i < 6; ++i) login("wrong", "");
  // Six wrong passwords came before, one more than was enough to block 10.0.0.1.
  EXPECT_EQ(login("right", "")["code"], 1);
}

}  // namespace
}  // namespace tavix::controller
