// The single-user sync against the shared slapd, staged rows in PostgreSQL
// and the substitute local user platform.
#include "directory/ldap_user_sync.h"

#include <gtest/gtest.h>

#include "data/dao/import_user_dao.h"
#include "directory/codes.h"
#include "directory/directory_service_impl.h"
#include "directory/directory_world.h"
#include "lib/errors/errs.h"
#include "lib/strings/base64.h"
#include "lib/utils/digest.h"
#include "support/ldap_seed.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::SeedSecondUserDn;
using ::tavix::testing::SeedUserDn;
using ::tavix::testing::SeedUserMail;
using ::tavix::testing::SlapdServer;
using testing::V;
using testing::World;

// Answers each lookup with the same profile master, "pm-1", whatever id it is given, and notes the
// id in asked, so a test can tell how often the sync looked one up.
class FixedPm : public PmInfoProvider {
 public:
  Result<model::ProfileMasterInfo> GetPmInfo(const Context&, const std::string& id) override {
    asked.push_back(id);
    model::ProfileMasterInfo pm;
    pm.Info =
        models::ProfileMasterInfo{.DelegateAuth = 0, .ID = "pm-1", .Name = "LDAP", .Status = 1};
    return pm;
  }
  V asked;
};

// Lists the recorded calls whose method starts with the prefix, in call order. rfind with position
// 0 can match only at the very start, so it works as a starts-with test. Each item is the method,
// one space and the params; a test that needs the params cuts at the first space.
V Methods(const ::tavix::testing::SubstituteUserPlatform& p, const std::string& prefix) {
  V out;
  for (const auto& c : p.Calls()) {
    if (c.method.rfind(prefix, 0) == 0) out.push_back(c.method + " " + c.params);
  }
  return out;
}

// A world with LDAP already set up, a second base configured as an extra base DN, and the command
// built over the same service and DAOs the helpers write to. The members below have initialisers,
// so they are ready before the constructor body uses them.
struct Fixture : World {
  Fixture() {
    // Has to come before the first staged row is inserted, because rows hold CipherText columns.
    po::testing::UseEncryption(false);
    auto p = Ldap();
    p.ExternalBaseDNs = V{SlapdServer::kSecondBase};
    auto s = svc->LdapSetup(ctx, p);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    cmd = NewLdapSpecificUserSyncCmd({.logger = logger,
                                      .directory_service = svc,
                                      .entry_service = NewImportEntryService(cfg, logger),
                                      .ad_ou_dao = ou_dao,
                                      .import_user_dao = users,
                                      .strategy_manager = manager,
                                      .import_service = pm});
    // The setup above dials too, so its count is kept as the baseline and LdapDials() reports only
    // what came after it.
    dials = dialer->dials;
  }
  // The entryUUID of an entry, read on a connection of its own.
  std::string Uuid(const std::string& dn) {
    // A new dialer instead of the world's own: otherwise this lookup would raise dialer->dials and
    // LdapDials() would count it as the command's.
    auto conn = NewDialer(logger)->DialBind(slapd_->host(), slapd_->port(), false,
                                            SlapdServer::kAdminDn, SlapdServer::kAdminPassword);
    EXPECT_TRUE(conn.has_value());
    auto e = (*conn)->Get(dn, "(objectClass=*)", {"entryUUID"});
    (void)(*conn)->Close();
    EXPECT_TRUE(e.has_value());
    auto attr = e->FindAttribute("entryUUID");
    return attr ? attr->Values.at(0) : "";
  }
  // A platform user bound to a staged row with that directory id.
  void Bind(const std::string& user_id, const std::string& third_party_id, nlohmann::json user) {
    // The same id goes into the platform user here and into MatchWorkerID below; that pair is the
    // binding. The JSON is taken by value, so a shared constant such as kUser1 stays unchanged.
    user["unique_id"] = user_id;
    local.AddUser(user);
    po::ImportUser row;
    // Tests delete a row by this derived key, as with "row-p1" for user p1.
    row.UniqueID = "row-" + user_id;
    row.Source = define::ImportUserSource::kLdap;
    row.ThirdPartyID = third_party_id;
    row.Status = 2;
    row.MatchWorkerID = user_id;
    // A marker no seed user has: it is still there when a run left the row alone and gone when the
    // run refreshed it.
    row.FirstName = db::CipherText{std::string("stale")};
    auto s = users->Insert(row);
    // A failed ASSERT leaves only this helper; the calling test carries on, with the failure
    // recorded.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }
  // A failed query and a missing row both give nullopt, so a test that needs the row has to check
  // before reading it.
  std::optional<po::ImportUser> Row(const std::string& user_id) {
    dao::ImportUserQuery q;
    q.MatchWorkerID = user_id;
    auto rows = users->GetByQuery(q);
    if (!rows || rows->rows.empty()) return std::nullopt;
    return rows->rows.front();
  }
  void ConnectUnit(const std::string& dn) {
    model::AdOu ou;
    ou.DN = dn;
    ou.OuID = "id-" + dn;
    // The unit must be saved first, since connecting takes the UniqueID of the saved row and not
    // the DN.
    auto saved = ou_dao->SaveOnly(ctx, {ou});
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(svc->UpdateAdConnectOus(ctx, false, {saved->at(0).UniqueID}).has_value());
  }
  int LdapDials() { return dialer->dials - dials; }

  std::shared_ptr<dao::ImportUserDao> users = dao::NewImportUserDao(db);
  std::shared_ptr<FixedPm> pm = std::make_shared<FixedPm>();
  std::unique_ptr<LdapSpecificUserSyncCmd> cmd;
  int dials = 0;
};

// Names and mail equal those of seed user 1 in the directory, so the status is the only difference
// a sync can find.
const nlohmann::json kUser1 = {{"first_name", "User"},
                               {"last_name", "0001"},
                               {"user_email", SeedUserMail(1)},
                               {"status", "DEACTIVATED"}};

TEST(LdapUserSync, SsoUsersAndUsersWithoutARowAreLeftAlone) {
  Fixture f;
  // The row points at a real entry and the user is active, so only sso_uuid can explain that
  // nothing is dialled or pushed.
  f.Bind("sso", f.Uuid(SeedUserDn(1)), {{"sso_uuid", "sso-1"}, {"status", "ACTIVE"}});
  ASSERT_TRUE(f.cmd->Run(f.ctx, "sso").has_value());
  EXPECT_EQ(f.LdapDials(), 0);
  EXPECT_TRUE(Methods(f.local, "user_profileMaster").empty());

  // Added without Bind: the platform knows this user but no staged row is bound to it, and that
  // alone yields the does-not-exist error.
  f.local.AddUser({{"unique_id", "unbound"}});
  auto s = f.cmd->Run(f.ctx, "unbound");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errs::IsCode(s.error(), kCodeUserDoesNotExist));
  EXPECT_NE(s.error().Text().find("user unbound does not exist"), std::string::npos);
  EXPECT_TRUE(f.logger->Has("getImportUserRecord failed"));
}

TEST(LdapUserSync, AGoneUserIsDeactivatedOnce) {
  Fixture f;
  // No entry answers to this id. The run does not treat that as a failure: it succeeds and
  // deactivates the user.
  f.Bind("gone", "00000000-0000-0000-0000-000000000000", {{"status", "ACTIVE"}});
  ASSERT_TRUE(f.cmd->Run(f.ctx, "gone").has_value());
  auto calls = Methods(f.local, "user_profileMaster");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("user_profileMasterUpdateUsersLifecycleStatus"), std::string::npos);
  EXPECT_NE(calls[0].find(R"("operation":"deactivate")"), std::string::npos);
  EXPECT_NE(calls[0].find(R"("pm_id":"pm-1")"), std::string::npos);
  EXPECT_EQ(f.pm->asked, V{""});
  // Cleared so that the empty list below speaks for the second run alone.
  f.local.ClearCalls();
  ASSERT_TRUE(f.cmd->Run(f.ctx, "gone").has_value());
  EXPECT_TRUE(Methods(f.local, "user_profileMaster").empty());
}

TEST(LdapUserSync, OutsideTheConnectedUnitsDeactivatedWithoutAttributes) {
  Fixture f;
  f.Bind("p1", f.Uuid(SeedUserDn(1)), {{"status", "ACTIVE"}, {"first_name", "Old"}});
  // User 1 lives in ou=eng,ou=people; the import searched the unit re-rooted
  // under the extra base only.
  f.ConnectUnit("ou=eng,ou=people,dc=tavix,dc=test");
  ASSERT_TRUE(f.cmd->Run(f.ctx, "p1").has_value());
  auto calls = Methods(f.local, "user_profileMaster");
  // The platform's first name "Old" differs from the directory's, yet the deactivation is the only
  // call: no attribute update goes with it, and the staged row keeps its marker too.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"("operation":"deactivate")"), std::string::npos);
  EXPECT_EQ(f.Row("p1")->FirstName.String(), "stale");
}

TEST(LdapUserSync, AUserInsideIsActivatedAndOnlyChangesArePushed) {
  Fixture f;
  f.Bind("p1", f.Uuid(SeedUserDn(1)), kUser1);
  ASSERT_TRUE(f.cmd->Run(f.ctx, "p1").has_value());
  auto calls = Methods(f.local, "user_profileMaster");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"("operation":"activate")"), std::string::npos);
  auto row = f.Row("p1");
  ASSERT_TRUE(row.has_value());
  // The row is refreshed from the directory even though no attribute had to be pushed to the
  // platform.
  EXPECT_EQ(row->FirstName.String(), "User");
  EXPECT_EQ(row->LastName.String(), "0001");
  EXPECT_EQ(row->Email.String(), SeedUserMail(1));
  EXPECT_EQ(row->Status, 2);

  f.local.ClearCalls();
  // One changed name and an already active status, so the single call expected next can only be an
  // attribute update.
  nlohmann::json renamed = kUser1;
  renamed["last_name"] = "Renamed";
  renamed["status"] = "ACTIVE";
  // The entry's staged row now binds another platform user.
  ASSERT_TRUE(f.users->BulkDelete(f.ctx, {"row-p1"}).has_value());
  f.Bind("p2", f.Uuid(SeedUserDn(1)), renamed);
  ASSERT_TRUE(f.cmd->Run(f.ctx, "p2").has_value());
  calls = Methods(f.local, "user_profileMaster");
  ASSERT_EQ(calls.size(), 1u);
  // Cutting after the first space leaves the params, a JSON array whose first element is the
  // request.
  auto params = nlohmann::json::parse(calls[0].substr(calls[0].find(' ') + 1))[0];
  EXPECT_EQ(params["pm_id"], "pm-1");
  EXPECT_EQ(params["users"][0]["user_id"], "p2");
  EXPECT_EQ(params["users"][0]["last_name"], "0001");
  // The mail did not change but is sent along: a difference decides whether the update is made,
  // not which fields it carries.
  EXPECT_EQ(params["users"][0]["email"], SeedUserMail(1));
  EXPECT_EQ(params["users"][0]["alias"], "");
}

TEST(LdapUserSync, ABytesIdOnEntryUuidUnderTheExtraBase) {
  Fixture f;
  auto m = *f.svc->GetLdapIntegrationConfig(f.ctx);
  // With this type a stored id is read as Base64 of the attribute's bytes. entryUUID is text, so
  // the row below holds the Base64 of that text.
  m.AttributeSchema->Find("user")->Attributes.at("id").Type = "bytes";
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, m).has_value());
  const std::string uuid = f.Uuid(SeedSecondUserDn(0));
  // The platform user already matches the entry and is active, so no call is due. The row's mail,
  // not set by Bind, is what proves that the entry was found.
  f.Bind("s0", strings::Base64Encode(uuid),
         {{"first_name", ""},
          {"last_name", "00"},
          {"user_email", "second-00@second.test"},
          {"status", "ACTIVE"}});
  ASSERT_TRUE(f.cmd->Run(f.ctx, "s0").has_value());
  EXPECT_TRUE(Methods(f.local, "user_profileMaster").empty());
  EXPECT_EQ(f.Row("s0")->Email.String(), "second-00@second.test");

  // An id that does not decode fails the run and deactivates nobody.
  f.Bind("bad", "%%%", {{"status", "ACTIVE"}});
  auto s = f.cmd->Run(f.ctx, "bad");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Methods(f.local, "user_profileMaster").empty());
}

TEST(LdapUserSync, StoredIdsDecodeByTheirFieldType) {
  // Sixteen distinct bytes, so a swapped byte order would show; the length is given explicitly.
  const std::string raw("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  struct Case {
    std::string stored, type;
    std::optional<std::string> want;
  };
  // The guid text begins 04030201-0605-0807 for bytes 01 to 08, as the first three groups are
  // byte-reversed; the bad one has 11 digits in its last group instead of 12. For md5 the digest
  // at the end is cut off and the hex before it decoded, so "0a0b" plus a digest gives two bytes,
  // while "0a0b" alone has no digest to cut. String and integer ids pass through unchanged.
  const Case cases[] = {
      {strings::Base64Encode(raw), "bytes", raw},
      {"not base64!", "bytes", std::nullopt},
      {model::GuidText(raw), "guid", raw},
      {"04030201-0605-0807-090a-0b0c0d0e0f1", "guid", std::nullopt},
      {"0a0b" + utils::Md5String(""), "md5", std::string("\x0a\x0b")},
      {"0a0b", "md5", std::nullopt},
      {"a*b", "string", "a*b"},
      {"42", "integer", "42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawDirectoryID(c.stored, c.type), c.want) << c.type << " " << c.stored;
  }
  EXPECT_EQ(ImportedUnitDns("ou=Sales,dc=corp,dc=example", {}), V{"ou=Sales,dc=corp,dc=example"});
  // Each extra base gives one DN, in order, and the original is not among them. The cut falls at
  // the first lower-case "dc=", so "DC=corp" stays and only "dc=example" is replaced.
  EXPECT_EQ(ImportedUnitDns("ou=Sales,DC=corp,dc=example", {"o=branch,dc=example", "o=b2"}),
            (V{"ou=Sales,DC=corp,o=branch,dc=example", "ou=Sales,DC=corp,o=b2"}));
  EXPECT_TRUE(InsideAnyUnit("cn=a,ou=Sales,dc=corp", {"ou=HR,dc=corp", "ou=Sales,dc=corp"}));
  // The unit's own DN counts as inside.
  EXPECT_TRUE(InsideAnyUnit("ou=Sales,dc=corp", {"ou=Sales,dc=corp"}));
  // Ending in the unit's text is not enough: a comma must separate the two, and here it is a
  // space.
  EXPECT_FALSE(InsideAnyUnit("cn=Mallory ou=Sales,dc=corp", {"ou=Sales,dc=corp"}));
  // The escaped comma belongs to the cn value, so it separates nothing.
  EXPECT_FALSE(InsideAnyUnit("cn=Mallory\\,ou=Sales,dc=corp", {"ou=Sales,dc=corp"}));
  // An empty list puts nobody inside; it does not mean "no limit".
  EXPECT_FALSE(InsideAnyUnit("cn=a,ou=Sales,dc=corp", {}));
}

TEST(LdapUserSync, EntraIsRefusedBeforeAnyDial) {
  // A plain World, because Fixture would set up LDAP.
  World w;
  ASSERT_TRUE(w.svc->LdapSetup(w.ctx, w.Entra()).has_value());
  po::testing::UseEncryption(false);
  auto users = std::shared_ptr<dao::ImportUserDao>(dao::NewImportUserDao(w.db));
  auto cmd = NewLdapSpecificUserSyncCmd({.logger = w.logger,
                                         .directory_service = w.svc,
                                         .entry_service = NewImportEntryService(w.cfg, w.logger),
                                         .ad_ou_dao = w.ou_dao,
                                         .import_user_dao = users,
                                         .strategy_manager = w.manager,
                                         .import_service = std::make_shared<FixedPm>()});
  w.local.AddUser({{"unique_id", "e1"}});
  po::ImportUser row;
  row.UniqueID = "row-e1";
  row.Source = define::ImportUserSource::kAd;
  row.ThirdPartyID = "graph-id";
  // The row is bound like any other, so the refusal comes from the directory's kind and not from a
  // missing row.
  row.Status = 2;
  row.MatchWorkerID = "e1";
  ASSERT_TRUE(users->Insert(row).has_value());
  auto s = cmd->Run(w.ctx, "e1");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "single-user sync is not supported for Microsoft Entra");
  // No baseline is needed here: the Entra setup makes no LDAP dial either.
  EXPECT_EQ(w.dialer->dials, 0);
}

}  // namespace
}  // namespace tavix::directory
