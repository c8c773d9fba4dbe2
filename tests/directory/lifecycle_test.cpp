// The directory's lifecycle against a real slapd, the local settings on
// PostgreSQL, the substitute user platform (local over a unix socket,
// cloud-side over HTTP) and the substitute Graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "directory/codes.h"
#include "directory/directory_world.h"
#include "lib/errors/errs.h"
#include "support/ldap_responder.h"
#include "support/ldap_seed.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::SlapdServer;
using testing::Methods;
using testing::Notices;
using testing::RefusedPort;
using testing::V;
using testing::World;

// Walks one directory through four steps that build on each other: a first setup, a setup refused
// by the hub check, a setup over the activated directory, and a removal.
TEST(DirectoryLifecycle, FirstSetupOnTheCloudPlatformAndOverAnActivatedDirectory) {
  World w;
  // Has to precede the setup, because this switch decides which platform is told. From here the
  // local one must stay silent, which is checked after the setup.
  w.UseVqs(true);
  auto s = w.svc->LdapSetup(w.ctx, w.Ldap());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Notices arrive asynchronously, so the test waits for the cloud's first call and then drains
  // the bus before it reads the list.
  ASSERT_TRUE(w.cloud.WaitForCalls(1));
  w.bus->WaitAsync();
  // The order is part of the check: the hub is asked before anything else, and the audit event
  // comes ahead of the two idp notices.
  EXPECT_EQ(Notices(w.cloud), (V{"system_getHubInfo", "identity.directory.setup",
                                 "system_idpUpdated", "system_idpSetuped"}));
  auto logs = w.cloud.PublishedLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["tag"], "directory");
  EXPECT_EQ(logs[0]["event"]["result"], "SUCCESS");
  EXPECT_EQ(logs[0]["target"][0]["type"], "ldap");
  EXPECT_EQ(logs[0]["target"][0]["display_name"], "LDAP");
  EXPECT_EQ(logs[0]["actor"]["id"], "admin-1");
  EXPECT_TRUE(w.local.Calls().empty());

  auto base = w.svc->GetLdapBaseConfig(w.ctx);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->Status, "ACTIVATED");
  EXPECT_EQ(base->Platform, 2);
  // An exact time can be expected because it follows the world's own clock, which moves only when
  // a test advances it.
  EXPECT_EQ(base->CreatedAt, 1704164645);
  EXPECT_FALSE(base->AgentId.empty());
  EXPECT_NE(base->AgentId, base->AgentConfigID);
  EXPECT_TRUE(w.Flag(cfgs::kLdapIsRegistered));

  // The hub has not passed its ping: refused, nothing removed.
  w.cloud.ClearCalls();
  w.cloud.SetHubInfo({{"host_ping_passed", false}});
  // Cleared so that the empty write list below belongs to the refused attempt. The directory is
  // still activated at this point, so the check has to come before the removal that a second setup
  // performs.
  w.cfg->ClearWrites();
  s = w.svc->LdapSetup(w.ctx, w.Ldap());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errs::IsCode(s.error(), kCodeSetupNeedWaitPing)) << s.error().Text();
  EXPECT_TRUE(w.cfg->Writes().empty());
  // The hub question is the only call: the refusal falls before any notice goes out.
  EXPECT_EQ(Methods(w.cloud), V{"system_getHubInfo"});

  // Over the activated directory: removed without the refusal, then set up
  // again, every notice on the platform the setup began on.
  w.cloud.ClearCalls();
  w.cloud.SetHubInfo({{"host_ping_passed", true}});
  s = w.svc->LdapSetup(w.ctx, w.Ldap());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  w.bus->WaitAsync();
  // The removal's two notices stand between the hub question and the new setup's three.
  // system_idpUpdated therefore appears twice, once for the removal and once for the setup.
  EXPECT_EQ(Notices(w.cloud),
            (V{"system_getHubInfo", "identity.directory.manage:removed", "system_idpUpdated",
               "identity.directory.setup", "system_idpUpdated", "system_idpSetuped"}));
  EXPECT_TRUE(w.local.Calls().empty());
  // A removal on its own deletes this switch, as the next step shows. Inside a setup it has to
  // survive, or the rest of that setup would be reported to the local platform.
  EXPECT_TRUE(w.Flag(cfgs::kVqsEnable));

  // A removal on its own switches back to the local platform.
  w.cloud.ClearCalls();
  auto removed = w.svc->LdapRemove(w.ctx, true);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->Host, w.Ldap().Host);
  // The switch is deleted, not stored as false, and the audit event for the removal then goes to
  // the local platform.
  EXPECT_FALSE(w.cfg->Exits(cfgs::kVqsEnable));
  EXPECT_TRUE(Notices(w.cloud).empty());
  auto local_logs = w.local.PublishedLogs();
  ASSERT_EQ(local_logs.size(), 1u);
  EXPECT_EQ(local_logs[0]["event"]["type"], "identity.directory.manage");
  EXPECT_EQ(local_logs[0]["target"][1]["display_name"], "removed");
}

TEST(DirectoryLifecycle, SetupOnTheLocalPlatformAsksNoHubInformation) {
  World w;
  auto s = w.svc->LdapSetup(w.ctx, w.Ldap());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  w.bus->WaitAsync();
  auto methods = Methods(w.local);
  // Counted instead of comparing the whole list, so the other calls of a local setup do not matter
  // here.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "system_getHubInfo"), 0);
  EXPECT_EQ(w.local.PublishedLogs().size(), 1u);
  EXPECT_TRUE(w.cloud.Calls().empty());
  EXPECT_EQ(w.Statuses().size(), 1u);
}

TEST(DirectoryLifecycle, RegistrationFailuresStoreOnlyTheCertificateChange) {
  // The slapd is shared by all cases, while the responder below answers each bind with result code
  // 49 and a diagnostic text.
  auto& slapd = ::tavix::testing::SharedSlapd();
  ::tavix::testing::LdapResponder locked({.bind_code = 49,
                                          .bind_diagnostic =
                                              "80090308: LdapErr: DSID-0C09030B, comment: "
                                              "AcceptSecurityContext error, data 775, v893"});
  const std::string missing = "ou=missing,dc=tavix,dc=test";
  // text is a part the error message must contain, not the whole message.
  struct Case {
    std::string name, type, impl;
    std::function<void(model::RegistrationParams&)> change;
    std::string code, text;  // empty code: the setup succeeds
  };
  // Picked once, so the LDAP and the AD case dial the same refused port.
  const std::string refused_port = std::to_string(RefusedPort());
  std::vector<Case> cases;
  // The change functions run only after this loop has ended. They may refer to refused_port,
  // locked and missing, which live as long as the test, but not to ad or type.
  for (std::string type : {"LDAP", "AD"}) {
    const bool ad = type == "AD";
    // The type decides the code: the same refused port is an unreachable AD for one and an
    // unreachable LDAP for the other.
    cases.push_back({"refused port", type, "", [&](auto& p) { p.Port = std::stoi(refused_port); },
                     std::string(ad ? kCodeUnreachableAD : kCodeUnreachableLDAP), "dial failed"});
    cases.push_back({"wrong password", type, "", [](auto& p) { p.BindPassword = "wrong"; },
                     std::string(kCodeBindAuthFailed), "dial failed"});
    // The longer diagnostic makes no difference: the code is the same as for a plain wrong
    // password.
    cases.push_back({"locked account", type, "",
                     [&](auto& p) {
                       p.Host = locked.host();
                       p.Port = locked.port();
                     },
                     std::string(kCodeBindAuthFailed), "dial failed"});
    // The first extra base exists, so the check has to go on past it, and the error has to name
    // the base that failed.
    cases.push_back({"missing second extra base", type, "",
                     [&](auto& p) {
                       p.ExternalBaseDNs = V{SlapdServer::kSecondBase, missing};
                     },
                     std::string(ad ? kCodeWrongBaseDN : kCodeWrongRootDN),
                     (ad ? "wrong baseDN " : "wrong rootDN ") + missing});
  }
  // This case and the next use the same root DN and differ in the implementation: "google-ldap"
  // refuses a root without people, "ldap" accepts it.
  cases.push_back({"groups unit without people", "LDAP", "google-ldap",
                   [](auto& p) { p.RootDn = ::tavix::testing::kSeedGroupsDn; },
                   std::string(kCodeWrongRootDN),
                   std::string("wrong rootDN ") + ::tavix::testing::kSeedGroupsDn});
  cases.push_back({"groups unit", "LDAP", "ldap",
                   [](auto& p) { p.RootDn = ::tavix::testing::kSeedGroupsDn; }, "", ""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    // A new world for each case, so the writes and logs checked below come from one setup only.
    World w;
    auto p = w.Ldap(slapd);
    p.Type = c.type;
    // Without an implementation of its own a case takes the one for its type: "ad" for AD,
    // otherwise "ldap".
    p.LdapImpl = c.impl.empty() ? (c.type == "AD" ? "ad" : "ldap") : c.impl;
    // Applied last, on top of parameters that would work, so each case differs from a good setup
    // in one point.
    c.change(p);
    auto s = w.svc->LdapSetup(w.ctx, p);
    if (c.code.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(errs::IsCode(s.error(), c.code)) << s.error().Text();
    EXPECT_NE(s.error().Text().find(c.text), std::string::npos) << s.error().Text();
    // The certificate is settled before the dial, which needs it. These parameters bring none, so
    // the one write is a deletion; neither the base settings nor a flag may follow it.
    EXPECT_EQ(w.cfg->Writes(), V{"del ldap.cert"});
    EXPECT_TRUE(w.local.PublishedLogs().empty());
  }
}

TEST(DirectoryLifecycle, ARefusedSetupLeavesTheWorkingDirectoryAsItWas) {
  World w;
  // Everything a setup could destroy is put in place first: certificate, rule, unit, mapping and
  // an open connection.
  auto working = w.Ldap();
  working.Certificate = model::ClientCert{"CRT", "KEY", "c.pem", "k.pem"};
  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, working).has_value());
  model::ImportRule rule{.Type = "LDAP", .ThirdPartGroupID = "g-1", .QRVGroupID = "q-1"};
  ASSERT_TRUE(w.rule_dao->SaveRules(w.ctx, "LDAP", {rule}).has_value());
  ASSERT_TRUE(w.ou_dao->SaveOnly(w.ctx, {{.DN = ::tavix::testing::kSeedPeopleDn, .OuID = "p"}})
                  .has_value());
  ASSERT_TRUE(w.svc->GetLdapIntegrationConfig(w.ctx).has_value());  // stores the mapping
  auto conn = w.svc->GetOrCreateAuthConn(w.ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // Reads the settings anew on each call, with "-" for a missing value, so a deletion shows up as
  // clearly as a change. Rules, units and the connection are not part of it and are checked at the
  // end.
  const auto stored = [&] {
    return V{w.Stored(cfgs::kLdapConfigBase).value_or("-"),
             w.Stored(cfgs::kLdapConfigAttrMapping).value_or("-"),
             w.Stored(cfgs::kLdapCert).value_or("-"), w.Flag(cfgs::kLdapIsRegistered) ? "r" : "-",
             w.Flag(cfgs::kLdapIsActivated) ? "a" : "-"};
  };
  const V before = stored();

  struct Case {
    std::string name;
    std::function<void(model::RegistrationParams&)> change;
    std::string_view code;
  };
  const int refused = RefusedPort();
  const Case cases[] = {
      {"wrong port", [&](auto& p) { p.Port = refused; }, kCodeUnreachableLDAP},
      {"wrong host", [](auto& p) { p.Host = "directory.invalid"; }, kCodeUnreachableLDAP},
      {"wrong password", [](auto& p) { p.BindPassword = "typo"; }, kCodeBindAuthFailed},
      {"wrong root DN", [](auto& p) { p.RootDn = "dc=typo,dc=test"; }, kCodeWrongRootDN},
      {"new certificate, wrong password",
       [](auto& p) {
         // A new certificate is needed for the dial before the password can be found wrong, so the
         // failure has to bring back the old one.
         p.Certificate = model::ClientCert{"NEW", "NEWKEY", "n.pem", "n.key"};
         p.BindPassword = "typo";
       },
       kCodeBindAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls of earlier steps, so a notice found below can only come from this refused
    // setup.
    w.local.ClearCalls();
    auto p = w.Ldap();
    c.change(p);
    auto s = w.svc->LdapSetup(w.ctx, p);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(errs::IsCode(s.error(), c.code)) << s.error().Text();
    EXPECT_EQ(stored(), before);
    // The dialer holds a certificate of its own apart from the stored one, so comparing the
    // settings would not reveal a wrong one left here.
    EXPECT_EQ(w.dialer->Last()->Crt, "CRT");
    EXPECT_TRUE(Notices(w.local).empty());
  }
  {
    SCOPED_TRACE("entra sign-in refused");
    auto p = w.Entra();
    // A refused setup of another kind must spare the LDAP directory as well.
    p.EntraID->ClientSecret = "typo";
    auto s = w.svc->LdapSetup(w.ctx, p);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(stored(), before);
  }

  // The directory still works: the same connection, its rule and unit, and
  // a fetch of every user.
  auto again = w.svc->GetOrCreateAuthConn(w.ctx);
  ASSERT_TRUE(again.has_value());
  // The pointers are compared: an equal one means the refused setups neither dropped the
  // connection nor opened another in its place.
  EXPECT_EQ(again->get(), conn->get());
  EXPECT_EQ(w.rule_dao->ListByType(w.ctx, "LDAP")->size(), 1u);
  EXPECT_EQ(w.ou_dao->List(w.ctx)->size(), 1u);
  model::FetchEntriesReq all;
  all.SkipFiltering = true;
  auto fetched = w.svc->FetchEntries(w.ctx, all);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
  EXPECT_FALSE(fetched->Users.empty());

  // A setup that passes its checks still replaces it.
  auto s = w.svc->LdapSetup(w.ctx, w.Ldap());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The new parameters carry no certificate, so the old one goes, together with the rules of the
  // directory that was replaced.
  EXPECT_FALSE(w.Stored(cfgs::kLdapCert).has_value());
  EXPECT_TRUE(w.rule_dao->ListByType(w.ctx, "LDAP")->empty());
  // before[0] is the base settings as JSON, the first item of the snapshot; a different AgentId
  // shows a new registration instead of an edited one.
  EXPECT_NE(w.StoredBase().AgentId, models::DecodeJSON<model::LdapBaseConfig>(before[0])->AgentId);
}

TEST(DirectoryLifecycle, AKeyLessCertificateIsDroppedButItsNamesAreKept) {
  World w;
  // The old certificate is planted both in the settings and in the dialer, because a setup has to
  // clear both. If the dialer kept it, later dials would still present it.
  ASSERT_TRUE(w.cfg->SetJsonText(cfgs::kLdapCert, R"({"crt":"OLD","key":"OLDKEY"})"));
  w.dialer->SetClientCert(model::ClientCert{"OLD", "OLDKEY", "", ""});
  auto p = w.Ldap();
  p.Certificate = model::ClientCert{"CRT", "", "client.pem", "client.key"};
  auto s = w.svc->LdapSetup(w.ctx, p);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_FALSE(w.Stored(cfgs::kLdapCert).has_value());
  EXPECT_FALSE(w.dialer->Last().has_value());
  EXPECT_FALSE(w.dialer->ValidateCert());
  auto base = w.StoredBase();
  // The file names belong to the base settings and not to the certificate entry, so they outlive
  // it.
  EXPECT_EQ(base.CrtName, "client.pem");
  EXPECT_EQ(base.KeyName, "client.key");
}

TEST(DirectoryLifecycle, UpdateKeepsWhatIsLeftEmptyAndAFailureRestoresTheCertificate) {
  World w;
  auto p = w.Ldap();
  p.Certificate = model::ClientCert{"CRT", "KEY", "c.pem", "k.pem"};
  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, p).has_value());
  // Deactivated first, so that the update can be seen to activate the directory again.
  ASSERT_TRUE(w.svc->LdapUpdateStatus(w.ctx, "deactivate").has_value());
  const auto first = w.StoredBase();
  const std::string stored_cert = *w.Stored(cfgs::kLdapCert);

  // Moves the time so that a renewed CreatedAt can be told from a kept one.
  w.clock->Advance(std::chrono::seconds(100));
  auto update = w.Ldap();
  update.BindPassword.clear();
  // In an update an empty certificate means "keep the stored one", whereas a setup without one
  // deletes it.
  update.Certificate = model::ClientCert{};
  auto s = w.svc->LdapBaseUpdate(w.ctx, update);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto second = w.StoredBase();
  EXPECT_EQ(second.BindPassword, SlapdServer::kAdminPassword);
  EXPECT_EQ(second.CrtName, "c.pem");
  EXPECT_EQ(second.KeyName, "k.pem");
  EXPECT_EQ(*w.Stored(cfgs::kLdapCert), stored_cert);
  EXPECT_TRUE(w.Flag(cfgs::kLdapIsActivated));
  // An update counts as a new registration here: both ids are generated again and CreatedAt moves
  // by the 100 seconds the clock was advanced.
  EXPECT_NE(second.AgentId, first.AgentId);
  EXPECT_NE(second.AgentConfigID, first.AgentConfigID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt + 100);

  // A failing update with a new certificate: store and dialer as before.
  auto failing = w.Ldap();
  // The refused port makes the update fail at the dial, when the new certificate is already in
  // use, so there is something to roll back.
  failing.Port = RefusedPort();
  failing.Certificate = model::ClientCert{"NEW", "NEWKEY", "n.pem", "nk.pem"};
  s = w.svc->LdapBaseUpdate(w.ctx, failing);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errs::IsCode(s.error(), kCodeUnreachableLDAP));
  EXPECT_EQ(*w.Stored(cfgs::kLdapCert), stored_cert);
  ASSERT_TRUE(w.dialer->Last().has_value());
  EXPECT_EQ(w.dialer->Last()->Crt, "CRT");
  EXPECT_EQ(w.StoredBase(), second);
  // Read through the service as well, to see that it too reports the earlier port and not the
  // failed one.
  auto read = w.svc->GetLdapBaseConfig(w.ctx);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Port, second.Port);

  // Without a stored certificate: deleted and cleared again.
  ASSERT_TRUE(w.cfg->DeleteConfig(cfgs::kLdapCert.Text()));
  // Store and dialer have to agree before the next attempt: neither has a certificate now.
  w.dialer->SetClientCert(std::nullopt);
  s = w.svc->LdapBaseUpdate(w.ctx, failing);
  ASSERT_FALSE(s.has_value());
  // Going back to "none" means deleting the entry and clearing the dialer, not leaving the
  // attempted certificate behind.
  EXPECT_FALSE(w.Stored(cfgs::kLdapCert).has_value());
  EXPECT_FALSE(w.dialer->Last().has_value());
  EXPECT_FALSE(w.dialer->ValidateCert());

  // Nothing stored at all.
  World empty;
  auto none = empty.svc->LdapBaseUpdate(empty.ctx, empty.Ldap());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errs::IsCode(none.error(), kCodeNotRegistered));
}

TEST(DirectoryLifecycle, StatusChangesPostAndNotifyOnlyWhenTheFlagChanges) {
  World w;
  auto none = w.svc->LdapUpdateStatus(w.ctx, "activate");
  ASSERT_FALSE(none.has_value());
  // With nothing stored the message speaks of entra whatever the kind, and the error carries no
  // code, so a caller cannot match it by code.
  EXPECT_EQ(none.error().Text(), "entra config not found");
  EXPECT_FALSE(errs::GetWrappedErrorCode(none.error()).has_value());

  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, w.Ldap()).has_value());
  w.bus->WaitAsync();  // the setup's own notice stays on the local platform
  w.UseVqs(true);
  w.cfg->ClearWrites();
  // The setup already activated the directory, so this call succeeds without a write or a notice.
  ASSERT_TRUE(w.svc->LdapUpdateStatus(w.ctx, "activate").has_value());
  EXPECT_TRUE(w.cfg->Writes().empty());
  EXPECT_TRUE(Notices(w.cloud).empty());

  ASSERT_TRUE(w.svc->LdapUpdateStatus(w.ctx, "deactivate").has_value());
  ASSERT_TRUE(w.svc->LdapUpdateStatus(w.ctx, "deactivate").has_value());
  ASSERT_TRUE(w.svc->LdapUpdateStatus(w.ctx, "activate").has_value());
  // Three calls give two writes, because the second deactivate finds the flag already off. The
  // notices follow the writes, one pair for each.
  EXPECT_EQ(w.cfg->Writes(), (V{"set ldap.status.is_activated", "set ldap.status.is_activated"}));
  EXPECT_EQ(Notices(w.cloud), (V{"identity.directory.manage:deactivated", "system_idpUpdated",
                                 "identity.directory.manage:activated", "system_idpUpdated"}));
  EXPECT_TRUE(w.Flag(cfgs::kLdapIsActivated));
  // A status change is no activation: one status event, from the setup.
  EXPECT_EQ(w.Statuses().size(), 1u);
}

TEST(DirectoryLifecycle, RemovalDeletesEverythingOnlyWhenAllowed) {
  World w;
  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, w.Ldap()).has_value());
  w.bus->WaitAsync();
  // Stored as false just so the key exists; its deletion then appears at the end of the write list
  // below.
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kVqsEnable, false));
  ASSERT_TRUE(w.svc->GetLdapIntegrationConfig(w.ctx).has_value());
  model::AdOu ou;
  ou.DN = "ou=eng,ou=people,dc=tavix,dc=test";
  ou.OuID = "ou-1";
  ASSERT_TRUE(w.ou_dao->SaveOnly(w.ctx, {ou}).has_value());
  model::ImportRule rule;
  rule.ThirdPartGroupID = "g1";
  rule.QRVGroupID = "q1";
  ASSERT_TRUE(w.rule_dao->SaveRules(w.ctx, "LDAP", {rule}).has_value());
  // Opened and held across the removal, so that the test can see it being closed.
  auto conn = w.svc->GetOrCreateAuthConn(w.ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();

  w.cfg->ClearWrites();
  // false forbids removing an activated directory, and the empty write list shows that this is
  // checked before the first deletion.
  auto refused = w.svc->LdapRemove(w.ctx, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errs::IsCode(refused.error(), kCodeLdapActivated));
  EXPECT_TRUE(w.cfg->Writes().empty());

  auto removed = w.svc->LdapRemove(w.ctx, true);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->LdapImpl, "ldap");
  EXPECT_EQ((*removed)->Status, "");  // as stored, not as read
  // The order is fixed: the two flags go first, so the directory stops counting as activated
  // before its settings disappear, and the platform switch goes last.
  EXPECT_EQ(w.cfg->Writes(),
            (V{"del ldap.status.is_activated", "del ldap.status.is_registered", "del ldap.cert",
               "del ldap.config.base", "del ldap.config.import", "del ldap.config.attr-mapping",
               "del ldap.config.previous-user-id", "del vqs.enable"}));
  EXPECT_TRUE(w.ou_dao->List(w.ctx)->empty());
  EXPECT_TRUE(w.rule_dao->ListByType(w.ctx, "LDAP")->empty());
  // A caller that still holds the old connection gets an error from it instead of a working
  // session to a removed directory.
  EXPECT_EQ((*conn)->Ping().error().Text(), "Closed");
  auto base = w.svc->GetLdapBaseConfig(w.ctx);
  ASSERT_FALSE(base.has_value());
  EXPECT_TRUE(errs::IsCode(base.error(), kCodeNotRegistered));

  // Only initialised: nothing returned, nothing removed.
  ASSERT_TRUE(w.svc->InitLdapByType(w.ctx, "ad").has_value());
  w.cfg->ClearWrites();
  removed = w.svc->LdapRemove(w.ctx, true);
  ASSERT_TRUE(removed.has_value());
  // The outer value reports success and the inner one is absent. Callers have to test both before
  // they read the removed settings.
  EXPECT_FALSE(removed->has_value());
  EXPECT_TRUE(w.cfg->Writes().empty());
  // Initial settings can be read although nothing is registered, and "ad" comes back as type "AD".
  auto init = w.svc->GetLdapBaseConfig(w.ctx);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->Type, "AD");
  EXPECT_EQ(init->Status, "DEACTIVATED");

  // The draft removal takes it all, posts nothing and still tells the
  // platform (a refused deletion of "vqs.enable" keeps it on the cloud one).
  w.UseVqs(true);
  w.cfg->refuse_delete = "vqs.enable";
  w.cloud.ClearCalls();
  // Counted before the call, since the earlier steps have already posted logs to the local
  // platform.
  const size_t local_logs = w.local.PublishedLogs().size();
  ASSERT_TRUE(w.svc->DraftRemoveLdap(w.ctx).has_value());
  // Unlike LdapRemove just above, this deletes settings that were only initialised.
  EXPECT_FALSE(w.cfg->Exits(cfgs::kLdapConfigBase));
  EXPECT_EQ(Notices(w.cloud), V{"system_idpUpdated"});
  EXPECT_EQ(w.local.PublishedLogs().size(), local_logs);
}

TEST(DirectoryLifecycle, EntraSetupReplacesTheInitialSettingsAndTheirMapping) {
  World w;
  // Leaves AD settings without a registration; reading the mapping next gives the test an "ad" one
  // for the Entra setup to replace.
  ASSERT_TRUE(w.svc->InitLdapByType(w.ctx, "ad").has_value());
  auto ad_mapping = w.svc->GetLdapIntegrationConfig(w.ctx);
  ASSERT_TRUE(ad_mapping.has_value());
  EXPECT_EQ(ad_mapping->LdapImpl, "ad");
  ASSERT_TRUE(w.cfg->SetJsonText(cfgs::kLdapCert, R"({"crt":"C","key":"K"})"));

  auto s = w.svc->LdapSetup(w.ctx, w.Entra());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto base = w.svc->GetLdapBaseConfig(w.ctx);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->LdapImpl, "entra-id");
  EXPECT_EQ(base->ClientID, w.graph.client_id);
  EXPECT_FALSE(base->AgentId.empty());
  // An Entra setup stamps no creation time, unlike an LDAP one.
  EXPECT_EQ(base->CreatedAt, 0);
  // The certificate planted above is untouched: an LDAP setup without a certificate would have
  // deleted it.
  EXPECT_EQ(*w.Stored(cfgs::kLdapCert), R"({"crt":"C","key":"K"})");
  auto mapping = w.svc->GetLdapIntegrationConfig(w.ctx);
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(mapping->LdapImpl, "entra-id");
  // The service's credential was forgotten: the next listing signs in anew.
  const int tokens = w.graph.TokenRequests();
  ASSERT_TRUE(w.entra_service->ListAllUsers(w.ctx).has_value());
  EXPECT_EQ(w.graph.TokenRequests(), tokens + 1);

  // A refused secret is the checker's error; nothing changes.
  auto wrong = w.Entra();
  wrong.EntraID->ClientSecret = "not-it";
  w.cfg->ClearWrites();
  // The good directory is removed first, so the checks below show that a refused setup leaves no
  // settings and no registered flag behind.
  ASSERT_TRUE(w.svc->LdapRemove(w.ctx, true).has_value());
  s = w.svc->LdapSetup(w.ctx, wrong);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(w.logger->Has("entra config check failed"));
  EXPECT_FALSE(w.cfg->Exits(cfgs::kLdapConfigBase));
  EXPECT_FALSE(w.Flag(cfgs::kLdapIsRegistered));
}

TEST(DirectoryLifecycle, ASetupOfTheSameKindKeepsAnEditedMapping) {
  World w;
  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, w.Ldap()).has_value());
  auto mapping = w.svc->GetLdapIntegrationConfig(w.ctx);
  ASSERT_TRUE(mapping.has_value());
  // The edited filter is the marker: finding it after a setup means the mapping was kept.
  mapping->UserObjectFilter = "objectClass=person";
  ASSERT_TRUE(w.cfg->SetJsonText(cfgs::kLdapConfigAttrMapping, *models::EncodeJSON(*mapping)));
  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, w.Ldap()).has_value());
  // The removal inside the setup took the mapping of the registered
  // directory; an initialised one's mapping of the same kind stays.
  auto again = w.svc->GetLdapIntegrationConfig(w.ctx);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->UserObjectFilter, "objectClass=person");
  // The same edit in a world that is only initialised, where the setup has no registered directory
  // to remove. The kind is "ldap" both times, so the mapping is kept, unlike in the Entra test
  // where the kind changes.
  World init;
  ASSERT_TRUE(init.svc->InitLdapByType(init.ctx, "ldap").has_value());
  auto m = init.svc->GetLdapIntegrationConfig(init.ctx);
  ASSERT_TRUE(m.has_value());
  m->UserObjectFilter = "objectClass=person";
  ASSERT_TRUE(init.cfg->SetJsonText(cfgs::kLdapConfigAttrMapping, *models::EncodeJSON(*m)));
  ASSERT_TRUE(init.svc->LdapSetup(init.ctx, init.Ldap()).has_value());
  auto kept = init.svc->GetLdapIntegrationConfig(init.ctx);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->UserObjectFilter, "objectClass=person");
}

TEST(DirectoryLifecycle, ConcurrentSetupsEndWithOneActivatedDirectory) {
  World w;
  constexpr int kSetups = 2;
  // Holds each thread until both have arrived, so that the two setups really overlap.
  std::latch go(kSetups);
  // Sized in advance, and each thread writes only its own element, so no lock is needed.
  std::vector<Status> results(kSetups);
  {
    // A jthread joins when it is destroyed. The inner block ends before the results are read, so
    // both setups are finished by then.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSetups; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = w.svc->LdapSetup(w.ctx, w.Ldap());
      });
    }
  }
  int ok =
      std::count_if(results.begin(), results.end(), [](const Status& s) { return s.has_value(); });
  // Both outcomes are allowed: the later setup may find the directory activated and replace it, or
  // meet one that is just registered and be refused with kCodeRegistered.
  EXPECT_GE(ok, 1);
  for (const auto& r : results) {
    if (!r) {
      EXPECT_TRUE(errs::IsCode(r.error(), kCodeRegistered)) << r.error().Text();
    }
  }
  // Whichever setup won, the directory must end up both registered and activated, not half of
  // each.
  EXPECT_TRUE(w.Flag(cfgs::kLdapIsRegistered));
  EXPECT_TRUE(w.Flag(cfgs::kLdapIsActivated));
  auto base = w.svc->GetLdapBaseConfig(w.ctx);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->Status, "ACTIVATED");
  for (const auto& st : w.Statuses()) {
    EXPECT_TRUE(st.installed);
    EXPECT_FALSE(st.configured);
    EXPECT_FALSE(st.activated);
  }
}

TEST(DirectoryLifecycle, DebugLinesHoldNoSecret) {
  World w;
  auto p = w.Ldap();
  // Planted values are distinctive, so finding one in the log cannot be a coincidence.
  p.Certificate = model::ClientCert{"CRT", "PLANTED-KEY", "c", "k"};
  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, p).has_value());
  // The removals between the setups let each one start without a directory in place.
  ASSERT_TRUE(w.svc->LdapRemove(w.ctx, true).has_value());
  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, w.Entra()).has_value());
  auto wrong = w.Ldap();
  // A failing setup is included as well, because its error path writes log lines of its own.
  wrong.BindPassword = "PLANTED-PASSWORD";
  ASSERT_TRUE(w.svc->LdapRemove(w.ctx, true).has_value());
  ASSERT_FALSE(w.svc->LdapSetup(w.ctx, wrong).has_value());
  w.bus->WaitAsync();
  // These three lines must be present: if the settings were not logged at all, finding no secret
  // would prove nothing.
  EXPECT_TRUE(w.logger->Has("register {"));
  EXPECT_TRUE(w.logger->Has("setupEntraIDClient {"));
  EXPECT_TRUE(w.logger->Has("configs {"));
  // Covers the accepted bind password, the refused one, the certificate key and the Graph client
  // secret, searched over the log of the whole test.
  for (const std::string& secret :
       {std::string(SlapdServer::kAdminPassword), std::string("PLANTED-PASSWORD"),
        std::string("PLANTED-KEY"), w.graph.client_secret}) {
    EXPECT_FALSE(w.logger->Has(secret)) << secret << "\n" << w.logger->All();
  }
}

}  // namespace
}  // namespace tavix::directory
