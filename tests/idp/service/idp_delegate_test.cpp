// LDAP delegated log-in: the gates before the bind, and the account found,
// reactivated or created on the user platform afterwards.
#include <gtest/gtest.h>

#include "frame/cfgs/config_keys.h"
#include "idp/service/idp_world.h"
#include "lib/errors/errs.h"

namespace tavix::idp {
namespace TAVIX_TEST_UNIT {

using ::tavix::idp::testing::World;
using ::tavix::testing::PlatformHook;

// Drives DelegateAuthorizeLogin through a World set up so that a log-in with the right password
// succeeds; the tests then take away one condition at a time or change the account on the
// platform. Control passes from the gates to the scripted directory's bind, then to the account on
// the user platform, which is found, reactivated or created and attached to the profile master.
// Counters on the directory, the platform and the importer show how far a log-in got.
const Context kCtx = Context::Background();

std::string Code(const Error& e) { return errs::GetCodeErr(e).GetErrorCode(); }

struct DelegateWorld : World {
  // Fulfils the conditions the log-in checks: cloud side, registered directory, delegation
  // switched on and a stored profile master. The password is the second member of the directory
  // entry. The source 4 of the profile master is what later appears as LDAP in the call that
  // creates the account.
  DelegateWorld() {
    UseVqs(true);
    RegisterDirectory("ldap");
    models::ProvisionSettings settings;
    settings.DelegateAuth = 1;
    importer->provision_settings = settings;
    EXPECT_TRUE(cfg->SetJsonText(cfgs::kIdpPmInfo,
                                 R"({"id":"pm-9","name":"Corp LDAP","status":1,"source":4})"));
    model::LdapUser ann;
    ann.Email = "ann@corp.example";
    ann.FirstName = "Ann";
    ann.LastName = "Lee";
    scripted_directory->directory_users["ann@corp.example"] = {ann, "right"};
  }
  Result<models::LdapDelegateLoginResp> LogIn(const std::string& user, const std::string& pw) {
    models::LdapDelegateReq req;
    req.Username = user;
    req.Password = pw;
    return service->DelegateAuthorizeLogin(kCtx, req);
  }
};

TEST(IdpDelegate, RefusedBeforeTheBind) {
  struct Case {
    std::string name;
    // May be empty, as in the empty-password case, which needs no change to the world; the loop
    // tests it because calling an empty std::function throws.
    std::function<void(DelegateWorld&)> setup;
    std::string password;
    std::string code;  // or the text of an uncoded error
  };
  // The first four cases pass the correct password, so the refusal can come from the removed
  // condition alone.
  const Case cases[] = {
      {"local platform", [](DelegateWorld& w) { w.UseVqs(false); }, "right",
       "CODE_DIRECTORY_IDP_DISABLED"},
      {"no directory",
       [](DelegateWorld& w) { (void)w.cfg->DeleteConfig(cfgs::kLdapConfigBase.Text()); }, "right",
       "CODE_DIRECTORY_NOT_REGISTERED"},
      {"no provision settings", [](DelegateWorld& w) { w.importer->provision_settings.reset(); },
       "right", "not found provision settings"},
      {"delegation off", [](DelegateWorld& w) { w.importer->provision_settings->DelegateAuth = 0; },
       "right", "CODE_DIRECTORY_U_DELEGATE_AUTH_DISABLED"},
      {"empty password", nullptr, "", "CODE_DIRECTORY_INVALID_CREDENTIALS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelegateWorld w;
    if (c.setup) c.setup(w);
    w.cloud.ClearCalls();
    auto r = w.LogIn("ann@corp.example", c.password);
    ASSERT_FALSE(r.has_value());
    if (c.code.starts_with("CODE_")) {
      EXPECT_EQ(Code(r.error()), c.code) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.code);
    }
    // Refusal has to come before both the bind and the account lookup, not just end in the
    // expected error.
    EXPECT_EQ(w.scripted_directory->delegate_calls, 0);
    EXPECT_TRUE(w.CallsOf(w.cloud, "user_getUserByUserEmail").empty());
  }
}

TEST(IdpDelegate, FindsReactivatesOrCreatesTheAccount) {
  DelegateWorld w;
  // A wrong password asks the platform nothing.
  auto wrong = w.LogIn("ann@corp.example", "wrong");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(Code(wrong.error()), "CODE_DIRECTORY_INVALID_CREDENTIALS");
  // Counted since the world was built, so setting it up makes no platform call either.
  EXPECT_EQ(w.cloud.CallCount(), 0u);

  // No account yet: created with the directory's names, the source of the
  // profile master's record and the profile master, then attached.
  auto created = w.LogIn("ann@corp.example", "right");
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  auto user = w.cloud.User(created->UserID);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ((*user)["first_name"], "Ann");
  EXPECT_EQ((*user)["last_name"], "Lee");
  EXPECT_EQ((*user)["user_email"], "ann@corp.example");
  auto added = w.CallsOf(w.cloud, "user_addUserSL");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(added[0].params.find("\"source\":\"LDAP\""), std::string::npos) << added[0].params;
  EXPECT_NE(added[0].params.find("\"pm_id\":\"pm-9\""), std::string::npos);
  EXPECT_NE(added[0].params.find("\"type\":\"directory\""), std::string::npos);
  auto attached = w.CallsOf(w.cloud, "user_updateUsersProfileMaster");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_NE(attached[0].params.find(created->UserID), std::string::npos);

  // The next log-in finds the account; a deactivated one is reactivated.
  const std::string id =
      w.cloud.AddUser({{"user_email", "bob@corp.example"}, {"status", "DEACTIVATED"}})["unique_id"];
  model::LdapUser bob;
  bob.Email = "bob@corp.example";
  w.scripted_directory->directory_users["bob@corp.example"] = {bob, "pw"};
  // The call counts in the rest of the test start from zero here, including the single
  // user_addUserSL that the last account's two log-ins share.
  w.cloud.ClearCalls();
  auto again = w.LogIn("bob@corp.example", "pw");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->UserID, id);
  EXPECT_EQ((*w.cloud.User(id))["status"], "ACTIVE");
  EXPECT_TRUE(w.CallsOf(w.cloud, "user_addUserSL").empty());

  // A failing attachment fails the log-in; the account stays.
  model::LdapUser cy;
  cy.Email = "cy@corp.example";
  w.scripted_directory->directory_users["cy@corp.example"] = {cy, "pw"};
  w.cloud.AddHook("user_updateUsersProfileMaster", PlatformHook{});
  auto failed = w.LogIn("cy@corp.example", "pw");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(w.logger->Has("UpdateUsersProfileMaster failed"));
  EXPECT_EQ(w.CallsOf(w.cloud, "user_addUserSL").size(), 1u);
  w.cloud.ClearHooks();
  auto later = w.LogIn("cy@corp.example", "pw");
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  // Still one creation in total: the retry finds the account left by the failed log-in and does
  // not add a second.
  EXPECT_EQ(w.CallsOf(w.cloud, "user_addUserSL").size(), 1u);
  for (const std::string& line : w.logger->Lines()) {
    // The password is searched for with its quotes, so the plain word right inside a message would
    // not count.
    EXPECT_EQ(line.find("\"right\""), std::string::npos) << line;
  }
}

TEST(IdpDelegate, WithoutAProfileMasterTheImportEngineIsAskedOnce) {
  DelegateWorld w;
  ASSERT_TRUE(w.cfg->DeleteConfig(cfgs::kIdpPmInfo.Text()));
  // The SCIM user handler asks once while the service is built.
  const size_t asked_before = w.importer->pm_info_asked.size();
  auto r = w.LogIn("ann@corp.example", "right");
  ASSERT_FALSE(r.has_value());
  // The password is correct here; the missing profile master alone turns the log-in away, before
  // an account is created.
  EXPECT_EQ(Code(r.error()), "CODE_DIRECTORY_U_LDAP_DEACTIVATED");
  EXPECT_EQ(w.importer->pm_info_asked.size() - asked_before, 1u);
  EXPECT_TRUE(w.CallsOf(w.cloud, "user_addUserSL").empty());
}

}  // namespace
}  // namespace tavix::idp
