// The directory administration handlers behind the whole request chain, over
// the real directory services (PostgreSQL, slapd, the substitute user
// platform and Graph) and the fake import service, with curl.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "directory/directory_import_service.h"
#include "directory/directory_world.h"
#include "frame/metadata/action_record.h"
#include "http/auth/auth_controller.h"
#include "http/auth/auth_service.h"
#include "http/controller/agent_controller.h"
#include "http/front/http_server.h"
#include "http/guard/limits.h"
#include "http/shadow/shadow_service.h"
#include "lib/http/client.h"
#include "support/fake_import_service.h"
#include "support/ldap_seed.h"
#include "support/running_service.h"

namespace tavix::controller {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::Curl;
using ::tavix::testing::HttpAnswer;
using ::tavix::testing::SeedUserDn;
using ::tavix::testing::SeedUserMail;
using ::tavix::testing::SeedUserPassword;
using ::tavix::testing::SeedUserUid;
using ::tavix::testing::SlapdServer;

// The admin user holds all six scopes and the viewer only the first. The difference between the
// two is what decides who may read an unmasked secret.
constexpr const char* kAllScopes[] = {
    "view:directory:ldap-config",         "edit:directory:ldap-config",
    "view:directory:ldap-import",         "edit:directory:ldap-import",
    "view:directory:ldap-import-setting", "edit:directory:ldap-import-setting"};

// The server is started by the first call and shared by the tests of this process. It is not
// deleted, so no destruction order at exit has to be kept. Tests share its entries, so one that
// changed them would affect the others.
SlapdServer& Slapd() {
  static SlapdServer* server = [] {
    auto seed = ::tavix::testing::MakeSeedLdif({.users = 12, .groups = 2, .second_base_users = 1});
    return new SlapdServer({.seed_ldif = seed.first, .second_seed_ldif = seed.second});
  }();
  return *server;
}

// Each test builds its own Front: World supplies the directory services, stores and users, and the
// constructor puts the controllers and a running HTTP server on top. Requests go in through Call,
// while a test can look at the same objects directly, such as `cfg`, `imports` or `svc`. A Front
// must stay where it was built, because closures given to the server hold its address.
struct Front : directory::testing::World {
  Front() : World(&Slapd()) {
    local.AddUser({{"unique_id", "admin"}, {"scopes", kAllScopes}});
    local.AddUser({{"unique_id", "viewer"}, {"scopes", {"view:directory:ldap-config"}}});
    imports->provision_settings = models::ProvisionSettings{};
    imports->provision_settings->DelegateAuth = 1;
    directory_import = directory::NewImportDirectoryService(
        {.configs = cfg,
         .logger = logger,
         .env_manager = env,
         .directory_service = svc,
         .entry_service = directory::NewImportEntryService(cfg, logger),
         .import_rule_dao = rule_dao,
         .ad_ou_dao = ou_dao,
         .entra_service = entra_service,
         .strategy_manager = manager,
         .system_log = system_log},
        {.clock = clock});
    // The shadow service gets a loopback port on which nothing is expected to listen. The one
    // second timeout bounds a call to it, so the tests need no outside platform.
    props::AppPropsImpl core_props;
    core_props.Set("zorvo.api", "http://127.0.0.1:1");
    auto shadow = shadow::NewShadowService(
        logger, rest::NewZorvoAPIGeneric(http::NewClient({.timeout = std::chrono::seconds(1)}),
                                         core_props, logger));
    http::HttpServerParts parts;
    parts.controller.Agent =
        std::make_shared<AgentController>(svc, directory_import, imports, entra_service, cfg,
                                          login_guard, std::vector<std::string>{"127.0.0.1"});
    parts.controller.Auth =
        std::make_shared<auth::AuthController>(auth::NewAuthService(logger, manager));
    parts.modes = std::make_shared<SystemController>(logger, nullptr, nullptr, nullptr, nullptr,
                                                     false, shadow, env, cfg);
    parts.loggers = [this](const std::string&) { return logger; };
    parts.cfg = cfg;
    parts.env = env;
    // No keys are loaded, so on the local side the signature check lets requests through.
    parts.sig_keys = std::make_shared<http::RequestSigKeys>();
    // The closure reads the flag when it is called, not now, so a test can change `vqs_is_setup`
    // while the server is running.
    parts.vqs_setup = std::make_shared<http::VqsSetupCheck>(
        [this] { return Result<bool>(vqs_is_setup); }, logger);
    auto made = http::NewHttpServer(std::move(parts), {});
    // A constructor cannot use the ASSERT macros, since they return from the function, so a
    // failure here is recorded with EXPECT.
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    front = std::move(*made);
    EXPECT_TRUE(front->Run(Context::Background()).has_value());
  }
  // The server is stopped while the members are still alive, because its closures and controllers
  // use them.
  ~Front() { (void)front->Shutdown(Context::Background()); }

  // The answer's JSON; `user` "" sends no "X-Userid".
  json Call(const std::string& method, const std::string& path, const json& body = nullptr,
            const std::string& user = "admin", std::vector<std::string> args = {}) {
    args.insert(args.end(), {"-X", method});
    if (!user.empty()) args.insert(args.end(), {"-H", "X-Userid: " + user});
    // A null body sends neither data nor a Content-Type header, which is how the tests make a
    // request without a body.
    if (!body.is_null()) {
      args.insert(args.end(),
                  {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
    }
    last = Curl("http://127.0.0.1:" + std::to_string(front->Port()) + path, args);
    // Text that is not JSON gives a discarded value instead of an exception. The raw answer stays
    // in `last`, which is why the checks print `last.body`.
    return json::parse(last.body, nullptr, false);
  }
  // The settings point at the running slapd with its real administrator, so a setup with them can
  // bind. Tests change single members to get the refusals.
  json SetupBody() const {
    return {{"ldap_impl", "ldap"},
            {"host", Slapd().host()},
            {"port", Slapd().port()},
            {"bind_dn", SlapdServer::kAdminDn},
            {"bind_password", SlapdServer::kAdminPassword},
            {"root_dn", SlapdServer::kBase}};
  }
  // Front is not a gtest fixture, so tests call this themselves, and some first look at the state
  // without a directory. The ASSERT leaves only this function: after a failed setup the calling
  // test goes on.
  void SetUp() {
    json a = Call("POST", "/api/v1/admin/ldap/setup", SetupBody());
    ASSERT_EQ(a.value("code", -1), 1) << last.body;
  }
  static std::string CodeS(const json& a) { return a.value("codeS", ""); }

  bool vqs_is_setup = false;  // what the cloud-side user service's page answers

  std::shared_ptr<::tavix::testing::FakeImportService> imports =
      std::make_shared<::tavix::testing::FakeImportService>();
  // Each Front has its own guard, so failed log-ins in one test do not block an address in
  // another. `clock` comes from the base class and is therefore ready when this member is built.
  std::shared_ptr<guard::IPFailureGuard> login_guard = std::make_shared<guard::IPFailureGuard>(
      5, std::chrono::minutes(5), std::chrono::minutes(15), clock);
  std::shared_ptr<directory::DirectoryImportService> directory_import;
  std::unique_ptr<http::HttpServer> front;
  // Each Call overwrites this, so the status and the raw body must be checked before the next
  // request.
  HttpAnswer last;
};

// A text member, "" when absent or null.
std::string Str(const json& j, const char* key) {
  // The order of the tests matters: reading a missing key of a const object with `[]` is
  // undefined. `value()` would not do for a null member, as it throws when the type does not fit.
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// Gives the first record with this key, or null when there is none, so callers check the pointer
// before reading it.
std::shared_ptr<const metadata::ActionRecord> Record(const std::string& key) {
  for (const auto& r : metadata::ListActionRecord()) {
    if (r->GetKey() == key) return r;
  }
  return nullptr;
}

TEST(AgentHandlers, SetupValidatesBeforeAnyCallAndChoosesTheKind) {
  Front f;
  json body = f.SetupBody();
  body["ldap_impl"] = "ad";
  body["host"] = "";
  // Writes made while the Front was built are dropped, so an empty list afterwards shows that the
  // refused setup stored nothing.
  f.cfg->ClearWrites();
  json a = f.Call("POST", "/api/v1/admin/ldap/setup", body);
  // A refusal still has HTTP status 200; the failure is told by `code` 0 and `codeS`. The body is
  // wrong twice, as the bind DN is no address either, and the missing host is reported first.
  EXPECT_EQ(f.last.status, 200);
  EXPECT_EQ(
      a,
      json({{"code", 0}, {"codeS", "CODE_DIRECTORY_PARAMS_INVALID"}, {"msg", "host is required"}}));
  EXPECT_TRUE(f.cfg->Writes().empty());
  auto record = Record("setup-setup_ldap");
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->Succss);
  EXPECT_EQ(record->ErrCode, "CODE_DIRECTORY_PARAMS_INVALID");
  EXPECT_EQ(record->ErrString, "host is required");

  // Without "ldap_impl" only the type "LDAP" is an LDAP directory; any other
  // is Active Directory, whose bind DN must be an address.
  struct Case {
    std::string type;
    std::string msg;
  };
  // The bind DN is the same in the three rows. "AD" and a missing type apply the address rule and
  // refuse it with code 0, while "LDAP" takes it and answers code 1 with an empty message.
  for (const Case& c : std::vector<Case>{{"AD", "bind_dn should be in email format"},
                                         {"", "bind_dn should be in email format"},
                                         {"LDAP", ""}}) {
    json kind = f.SetupBody();
    kind.erase("ldap_impl");
    if (c.type.empty()) {
      kind.erase("type");
    } else {
      kind["type"] = c.type;
    }
    a = f.Call("POST", "/api/v1/admin/ldap/setup", kind);
    EXPECT_EQ(a.value("msg", "?"), c.msg) << c.type << ": " << f.last.body;
    EXPECT_EQ(a.value("code", -1), c.msg.empty() ? 1 : 0) << c.type;
  }
  // Only the last row was stored. It sent no `ldap_impl`, so the stored "ldap" was derived from
  // the type.
  EXPECT_EQ(f.StoredBase().LdapImpl, "ldap");
}

TEST(AgentHandlers, BaseSettingsHideTheSecretsFromViewers) {
  Front f;
  json a = f.Call("GET", "/api/v1/admin/ldap/config/base");
  EXPECT_EQ(a, json({{"code", 0},
                     {"codeS", "CODE_DIRECTORY_NOT_REGISTERED"},
                     {"msg", ""},
                     {"data", nullptr}}))
      << f.last.body;
  f.SetUp();
  struct Case {
    std::string query;
    std::string user;
    std::string password;
  };
  // The plain password takes both `unmask=true` and a caller with more than the viewer's scope. If
  // either is missing the answer is masked, not refused.
  for (const Case& c : std::vector<Case>{{"", "admin", "***"},
                                         {"?unmask=true", "viewer", "***"},
                                         {"?unmask=true", "admin", SlapdServer::kAdminPassword},
                                         {"?unmask=false", "admin", "***"}}) {
    a = f.Call("GET", "/api/v1/admin/ldap/config/base" + c.query, nullptr, c.user);
    EXPECT_EQ(a["data"].value("bind_password", "?"), c.password) << c.query << " " << c.user;
    // An LDAP setup sends no client secret. An unset secret is shown as empty and not as "***", so
    // a mask tells that a value is stored.
    EXPECT_EQ(a["data"].value("client_secret", "?"), "") << c.query << " " << c.user;
  }
  // In the cloud-side environment callers are checked as on a local console;
  // the cloud-side service itself, named by the trusted proxy, reads the
  // secret.
  f.vqs_is_setup = true;
  f.UseVqs(true);
  struct CloudCase {
    std::string name;
    std::string user;
    std::vector<std::string> args;
    std::string password;  // "" when refused
  };
  for (const CloudCase& c :
       std::vector<CloudCase>{{"no caller", "", {}, ""},
                              {"viewer", "viewer", {}, "***"},
                              {"admin", "admin", {}, SlapdServer::kAdminPassword},
                              {"the cloud-side service",
                               "",
                               {"-H", "X-From-Service: VQS"},
                               SlapdServer::kAdminPassword},
                              {"the service named by another peer",
                               "",
                               {"--interface", "127.0.0.2", "-H", "X-From-Service: VQS"},
                               ""}}) {
    a = f.Call("GET", "/api/v1/admin/ldap/config/base?unmask=true", nullptr, c.user, c.args);
    if (c.password.empty()) {
      EXPECT_EQ(a.value("codeS", ""), "CODE_DIRECTORY_U_UNAUTHORIZED") << c.name << f.last.body;
      // A refused answer carries no settings, so the checks on `data` are passed over.
      continue;
    }
    ASSERT_TRUE(a["data"].is_object()) << c.name << ": " << f.last.body;
    EXPECT_EQ(a["data"].value("bind_password", "?"), c.password) << c.name << ": " << f.last.body;
  }
  f.UseVqs(false);
  // Echoing the masked answer keeps the stored password: the directory still binds.
  json update = f.SetupBody();
  // The mask in an update means "keep what is stored". Taken as a password, it would replace the
  // working one and the directory could no longer bind.
  update["bind_password"] = "***";
  a = f.Call("PUT", "/api/v1/admin/ldap/config/base", update);
  EXPECT_EQ(a, json({{"code", 1}, {"codeS", "CODE_SUCCESS"}, {"msg", ""}})) << f.last.body;
  EXPECT_EQ(f.StoredBase().BindPassword, SlapdServer::kAdminPassword);
  // The search has to log in to slapd, so its success shows that the kept password is usable,
  // beyond being equal in the store.
  a = f.Call("GET", "/api/v1/admin/ldap/users/search?page_num=1&page_size=5");
  EXPECT_EQ(a.value("code", -1), 1) << f.last.body;
}

TEST(AgentHandlers, IntegrationCheckLeavesTheServedSettingsAlone) {
  Front f;
  f.SetUp();
  // The served settings are read first and used as the form, so the later comparison covers them
  // whole.
  json before = f.Call("GET", "/api/v1/admin/ldap/config/integration")["data"];
  json form = before;
  // The domain has no dot, so the address is refused as invalid and `data` is null. The next form
  // has a well-formed address that no user has, which leads to a different kind of answer.
  form["test_email"] = "someone@nodot";
  json a = f.Call("POST", "/api/v1/admin/ldap/config/integration/check", form);
  EXPECT_EQ(
      a,
      json(
          {{"code", 0}, {"codeS", "CODE_DIRECTORY_EMAIL_INVALID"}, {"msg", ""}, {"data", nullptr}}))
      << f.last.body;

  // The filter is changed in the form, so that a check which saved its form could show up in the
  // comparison at the end.
  form["user_object_filter"] = "(objectClass=inetOrgPerson)";
  form["test_email"] = "nobody@tavix.test";
  a = f.Call("POST", "/api/v1/admin/ldap/config/integration/check", form);
  EXPECT_EQ(a.value("code", -1), 1) << f.last.body;
  ASSERT_TRUE(a["data"].is_object()) << f.last.body;
  // Finding no user is a completed check: `code` is 1 and `result` is false. The default of true
  // makes the test fail if the member is missing.
  EXPECT_EQ(a["data"].value("result", true), false);
  EXPECT_NE(Str(a["data"], "msg"), "");
  EXPECT_EQ(f.Call("GET", "/api/v1/admin/ldap/config/integration")["data"], before);
}

TEST(AgentHandlers, Removal) {
  Front f;
  // Nothing registered: success, nothing cleared.
  EXPECT_EQ(f.Call("DELETE", "/api/v1/admin/ldap/remove").value("code", -1), 1) << f.last.body;
  EXPECT_TRUE(f.imports->Cleared().empty());

  f.SetUp();
  // A registered directory that is still active cannot be removed. The request is refused and the
  // registration stays for the next step.
  json a = f.Call("DELETE", "/api/v1/admin/ldap/remove");
  EXPECT_EQ(a,
            json({{"code", 0}, {"codeS", "CODE_DIRECTORY_U_LDAP_ACTIVATED"}, {"msg", "activated"}}))
      << f.last.body;
  // This one call, made without a user, takes the active directory through both steps: afterwards
  // it is no longer registered and its imported users have been cleared.
  a = f.Call("POST", "/api/v1/admin/system/deactivate", nullptr, "");
  EXPECT_EQ(a.value("code", -1), 1) << f.last.body;
  EXPECT_FALSE(f.Flag(cfgs::kLdapIsRegistered));
  // Comparing the whole list also shows that the refused removal before it cleared nothing.
  EXPECT_EQ(f.imports->Cleared(),
            std::vector<define::ImportUserSource>{define::ImportUserSource::kLdap});

  // An Entra ID directory clears the source of Active Directory.
  auto entra = f.svc->LdapSetup(f.ctx, f.Entra());
  ASSERT_TRUE(entra.has_value()) << entra.error().Text();
  // The same rule holds for an Entra ID directory: it has to be switched off before the removal
  // can succeed.
  ASSERT_EQ(f.Call("PUT", "/api/v1/admin/ldap/status/deactivate").value("code", -1), 1)
      << f.last.body;
  EXPECT_EQ(f.Call("DELETE", "/api/v1/admin/ldap/remove").value("code", -1), 1) << f.last.body;
  EXPECT_EQ(f.imports->Cleared().back(), define::ImportUserSource::kAd);
}

TEST(AgentHandlers, PagesConnectionsAndStatus) {
  Front f;
  f.SetUp();
  // The page size of 100 is well above the 12 seeded users, so this page is meant to hold every
  // user and its total can be compared with later answers.
  json page = f.Call("GET", "/api/v1/admin/ldap/users/search?page_num=1&page_size=100");
  ASSERT_EQ(page.value("code", -1), 1) << f.last.body;
  int64_t total = page.value("total", -1);
  EXPECT_GT(total, 0);
  // A page past the end: no items, the asked page, the real total.
  json past = f.Call("GET", "/api/v1/admin/ldap/users/search?page_num=9&page_size=100");
  // Page 9 of 100 starts after 800 entries. `num` counts the items on the page and is 0, while
  // `page` repeats the number asked for.
  EXPECT_EQ(past.value("code", -1), 1);
  EXPECT_EQ(past["data"], json::array()) << f.last.body;
  EXPECT_EQ(past.value("num", -1), 0);
  EXPECT_EQ(past.value("page", -1), 9);
  EXPECT_EQ(past.value("total", -1), total);

  // Connect one user; an empty id among the connected ones connects nobody.
  ASSERT_GE(page["data"].size(), 2u);
  // At least two users are needed, so that one is left to be seen as not connected. The chosen id
  // must not be empty, or it could not be told from the empty id sent along with it.
  std::string chosen = page["data"][0].value("unique_identifier", "");
  ASSERT_FALSE(chosen.empty());
  ASSERT_EQ(f.Call("POST", "/api/v1/admin/ldap/import-scope",
                   {{"is_all", false},
                    {"ou_ids", json::array()},
                    {"group_ids", json::array()},
                    {"user_ids", {"", chosen}}})
                .value("code", -1),
            1)
      << f.last.body;
  page = f.Call("GET", "/api/v1/admin/ldap/users/search?page_num=1&page_size=100");
  for (const auto& u : page["data"]) {
    // The equality works both ways: the chosen user must be connected and the others must not be,
    // which would also catch an empty id taken to mean everybody.
    EXPECT_EQ(u.value("connected", false), u.value("unique_identifier", "") == chosen) << u.dump();
    EXPECT_EQ(u.value("id", ""), u.value("unique_identifier", "?"));
  }

  // Activating an activated directory posts no event.
  size_t events = f.local.PublishedLogs().size();
  EXPECT_EQ(f.Call("PUT", "/api/v1/admin/ldap/status/activate").value("code", -1), 1);
  EXPECT_EQ(f.local.PublishedLogs().size(), events);
}

TEST(AgentHandlers, DelegatedLogInAndTheAddressGuard) {
  Front f;
  // The log-in sends no user header. The failure guard counts by the address in `X-Forwarded-For`,
  // so one loopback client can appear as several.
  auto login = [&](const std::string& password, const std::string& from = "10.0.0.1") {
    return f.Call("POST", "/api/v1/user/ldap/delegate",
                  {{"username", SeedUserMail(1)}, {"password", password}}, "",
                  {"-H", "X-Forwarded-For: " + from});
  };
  f.SetUp();
  json ok = login(SeedUserPassword(1));
  ASSERT_EQ(ok.value("code", -1), 1) << f.last.body;
  EXPECT_EQ(Str(ok["data"], "dn"), SeedUserDn(1));
  EXPECT_EQ(Str(ok["data"], "mail"), SeedUserMail(1));
  // The name is the given name, a space and the seeded uid. `cn` and `group_dn` are expected to be
  // empty, or absent, as Str gives "" for both.
  EXPECT_EQ(Str(ok["data"], "name"), Str(ok["data"], "given_name") + " " + SeedUserUid(1));
  EXPECT_EQ(Str(ok["data"], "cn"), "");
  EXPECT_EQ(Str(ok["data"], "group_dn"), "");

  EXPECT_EQ(Front::CodeS(login("wrong")), "CODE_DIRECTORY_INVALID_CREDENTIALS") << f.last.body;
  // An empty password reaches no bind and does not count.
  int dials = f.dialer->dials;
  EXPECT_EQ(Front::CodeS(login("")), "CODE_DIRECTORY_INVALID_CREDENTIALS");
  EXPECT_EQ(f.dialer->dials, dials);
  // Together with the first wrong password these four make the five failures that block the
  // address.
  for (int i = 0; i < 4; ++i) login("wrong");
  // Five failures within five minutes: the right password is refused too,
  // from that address only.
  json blocked = login(SeedUserPassword(1));
  // The code is the same as for a wrong password, so only the message tells a blocked address from
  // bad credentials.
  EXPECT_EQ(Front::CodeS(blocked), "CODE_DIRECTORY_INVALID_CREDENTIALS");
  EXPECT_TRUE(blocked.value("msg", "").starts_with("IP blocked due to repeated auth failures"))
      << f.last.body;
  EXPECT_EQ(login(SeedUserPassword(1), "10.0.0.2").value("code", -1), 1) << f.last.body;

  // No body (refused by the binding: the body is required) and no address:
  // answers, nothing crashes.
  EXPECT_EQ(f.Call("POST", "/api/v1/user/ldap/delegate", nullptr, "").value("code", 0), 602)
      << f.last.body;
  EXPECT_EQ(Front::CodeS(f.Call("GET", "/api/v1/user/ldap/users/search", nullptr, "")),
            "CODE_DIRECTORY_PARAMS_INVALID")
      << f.last.body;
  json found =
      f.Call("GET", "/api/v1/user/ldap/users/search?email=" + SeedUserMail(2), nullptr, "");
  EXPECT_EQ(Str(found["data"], "dn"), SeedUserDn(2)) << f.last.body;

  // A registered directory that is switched off answers so.
  ASSERT_EQ(f.Call("PUT", "/api/v1/admin/ldap/status/deactivate").value("code", -1), 1);
  json off = login(SeedUserPassword(1), "10.0.0.3");
  EXPECT_EQ(off, json({{"code", 0},
                       {"codeS", "CODE_DIRECTORY_U_LDAP_DEACTIVATED"},
                       {"msg", "directory not activated"}}))
      << f.last.body;
}

}  // namespace
}  // namespace tavix::controller
