// Every row model through the real schema and back, with the identity and the
// AES column cipher: the insert gives the row its id and times, the select
// list reads back the same row, record and named-column updates write what
// they should, and encrypted columns hold ciphertext only when encryption is on.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "data/po/ad_ou_po.h"
#include "data/po/cron_task_po.h"
#include "data/po/idp_po.h"
#include "data/po/import_log_po.h"
#include "data/po/import_record_po.h"
#include "data/po/import_rule_po.h"
#include "data/po/import_settings_po.h"
#include "data/po/import_user_po.h"
#include "data/po/model_json.h"
#include "data/po/schema_env.h"
#include "data/po/scim_po.h"

namespace tavix::po {
namespace TAVIX_TEST_UNIT {

using db::CipherText;
using db::testing::Peek;
using define::ImportUserSource;

const Time kT1 = Time(std::chrono::microseconds(1765000000123456));

CipherText C(std::string s) { return CipherText{std::move(s)}; }

class Rows : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::UseEncryption(GetParam());
    db_ = testing::NewSchemaDb("rows");
    peek_ = std::make_unique<Peek>(db_.name);
  }
  void TearDown() override { testing::UseEncryption(false); }

  // Inserts `row`, reads it back by id and compares.
  template <typename Row>
  Row RoundTrip(const Table<Row>& t, Row row) {
    std::vector<Row> rows{row};
    auto st = t.Insert(*db_.Orm(), rows);
    EXPECT_TRUE(st) << t.Name() << ": " << st.error().Text();
    EXPECT_GT(rows[0].Id, 0) << t.Name();
    EXPECT_NE(rows[0].CreatedAt, Time{}) << t.Name();
    auto got = db_.Orm()->Query(
        fmt::format("SELECT {} FROM {} WHERE id = $1", t.SelectList(), t.Name()), {rows[0].Id});
    auto back = First(t, got);
    EXPECT_TRUE(back && *back) << t.Name();
    if (!back || !*back) return row;
    EXPECT_EQ(**back, rows[0]) << t.Name();
    return **back;
  }

  // Whether the stored bytes of `col` are the plain text's bytes.
  bool StoredInClear(std::string_view table, std::string_view col, std::string_view plain) {
    return peek_->One(fmt::format("SELECT {} = convert_to('{}', 'UTF8') FROM {} LIMIT 1", col,
                                  plain, table)) == "t";
  }

  testing::SchemaDb db_;
  std::unique_ptr<Peek> peek_;
};

TEST_P(Rows, EveryModelRoundTrips) {
  AdOuPO ou;
  ou.UniqueID = "ou-1";
  ou.Dn = C("OU=Sales,DC=example,DC=com");
  ou.OuID = "guid-1";
  ou.Status = kOuNotAvailable;
  RoundTrip(AdOuTable(), ou);

  CronTask task;
  task.UniqueID = "task-1";
  task.EntryID = 3;
  task.Type = kCronTaskSpec;
  task.Spec = "0 5 9 * * ?";
  task.Task = std::string(kTaskScheduleImport);
  task.Params = C("4");
  task.LastExecuteAt = kT1;
  task.DeletedAt = kT1;
  RoundTrip(CronTaskTable(), task);

  IdpPO idp;
  idp.UniqueID = "idp-1";
  idp.Name = "Corp IdP";
  idp.Status = kIdpActive;
  idp.ProvisionType = 2;
  idp.Domain = C("example.com");
  idp.CertID = "cert";
  idp.SystemKey = "google";
  idp.Protocol = "saml";
  idp.NameIDMatchAgainst = "email";
  idp.IfNoMatchesFound = "create";
  idp.SpCertificate = C("-----BEGIN CERTIFICATE-----");
  idp.SpKey = C("-----BEGIN PRIVATE KEY-----");
  idp.IssuerID = "issuer";
  idp.SsoURL = "https://idp.example.com/sso";
  idp.MetadataName = "meta.xml";
  idp.Metadata = C("<EntityDescriptor/>");
  idp.EntityID = "entity";
  idp.ActorID = "actor";
  idp.SetApiKey("token-1");
  idp.AutoAssignResource = 1;
  idp.LastSyncTime = 1765000000;
  RoundTrip(IdpTable(), idp);

  ImportLog line;
  line.UniqueID = "log-1";
  line.Source = ImportUserSource::kAd;
  line.UserID = "u1";
  line.RecordID = "rec-1";
  line.ImportUserID = "iu-1";
  line.Action = kActionMerge;
  line.Trigger = "manual";
  line.FirstName = C("Émile");
  line.LastName = C("Zola");
  line.Email = C("emile@example.com");
  line.Msg = C("merged");
  ASSERT_TRUE(line.InitEncryptData());
  RoundTrip(ImportLogTable(), line);

  ImportRecord rec;
  rec.UniqueID = "rec-1";
  rec.Source = ImportUserSource::kLdap;
  rec.Status = kImportRecordDone;
  rec.ErrorMsg = "none";
  rec.Trigger = "auto";
  rec.Step = define::ImportStep::kConfirmed;
  rec.OverImportNum = 1;
  rec.MergeUserNum = 2;
  rec.UpdateUserNum = 3;
  rec.NewUserNum = 4;
  rec.IgnoreUserNum = 5;
  rec.DeactivateUserNum = 6;
  RoundTrip(ImportRecordTable(), rec);

  ImportRulePO rule;
  rule.UniqueID = "rule-1";
  rule.Type = "AD";
  rule.ThirdPartGroupID = "g1";
  rule.QRVGroupID = "p1";
  RoundTrip(ImportRuleTable(), rule);

  ImportSettings settings;
  settings.Source = ImportUserSource::kLdap;
  settings.SetDefaultOptions(true);
  settings.LastImportTime = 1765000000;
  settings.ScheduleImportTaskID = "task-1";
  RoundTrip(ImportSettingsTable(), settings);

  ImportUser user;
  user.UniqueID = "iu-1";
  user.Source = ImportUserSource::kLdap;
  user.FirstName = C("Ann");
  user.LastName = C("Lee");
  user.Email = C("ann@example.com");
  user.Attribute = C(R"({"department":"Sales"})");
  user.ThirdPartyID = "t1";
  user.Status = kImportUserPending;
  user.MatchStatus = kMatchPartial;
  user.MatchWorkerID = "w1";
  user.GroupIDs = std::vector<std::string>{"g1", "g\"2"};
  user.Action = kActionNew;
  user.Type = std::string(kRuleImport);
  ASSERT_TRUE(user.InitEncryptData());
  ImportUser stored = RoundTrip(ImportUserTable(), user);

  auto keys = db_.Orm()->Query(
      fmt::format("SELECT {} FROM import_user", ImportUserKeyTable().SelectList()));
  ASSERT_TRUE(keys);
  auto projected = ImportUserKeyTable().Scan(*keys);
  ASSERT_TRUE(projected && projected->size() == 1);
  EXPECT_EQ((*projected)[0], (ImportUserKey{stored.Id, C("ann@example.com"), kImportUserPending,
                                            kMatchPartial, "t1"}));

  ScimUserPO su;
  su.UniqueID = "su-1";
  su.UserID = "u1";
  su.Username = C("ann@example.com");
  ASSERT_TRUE(su.SetAttribute(nlohmann::json{{"title", "Engineer"}}));
  su.ExternalID = "ext-1";
  su.Status = 2;
  RoundTrip(ScimUserTable(), su);

  ScimGroupPO sg;
  sg.UniqueID = "sg-1";
  sg.GroupID = "g1";
  sg.ExternalID = "ext-g";
  sg.DisplayName = C("Sales");
  RoundTrip(ScimGroupTable(), sg);

  ScimGroupMember m;
  m.UniqueID = "m-1";
  m.UpID = "sg-1";
  m.Type = std::string(kScimMemberUser);
  m.Value = "su-1";
  RoundTrip(ScimGroupMemberTable(), m);

  bool clear = !GetParam();
  EXPECT_EQ(StoredInClear("ad_ou", "dn", "OU=Sales,DC=example,DC=com"), clear);
  EXPECT_EQ(StoredInClear("scim_user", "username", "ann@example.com"), clear);
  EXPECT_EQ(StoredInClear("idp", "api_key", "token-1"), clear);
  EXPECT_EQ(peek_->One("SELECT api_key_hash FROM idp"), ApiKeyHash("token-1"));
}

TEST_P(Rows, AbsentValuesStoreNullAndReadBackAbsent) {
  ImportUser user;
  user.UniqueID = "iu-2";
  ASSERT_TRUE(user.InitEncryptData());
  ImportUser back = RoundTrip(ImportUserTable(), user);
  EXPECT_FALSE(back.Email.Data);
  EXPECT_FALSE(back.GroupIDs);
  EXPECT_FALSE(back.NameEncryptData);
  EXPECT_EQ(peek_->One("SELECT coalesce(group_ids, '<sql null>') || ' ' || "
                       "(email IS NULL)::text || ' ' || (name_encrypt_data IS NULL)::text "
                       "FROM import_user"),
            "null true true");

  // An empty text is an empty byte string, not NULL.
  user.UniqueID = "iu-3";
  user.Email = C("");
  user.GroupIDs = std::vector<std::string>{};
  RoundTrip(ImportUserTable(), user);
  EXPECT_EQ(peek_->One("SELECT group_ids || ' ' || length(email) FROM import_user "
                       "WHERE unique_id = 'iu-3'"),
            "[] 0");

  // A NULL options column reads as the zero options.
  peek_->Run("INSERT INTO import_settings (source) VALUES (5)");
  auto rows = db_.Orm()->Query(fmt::format("SELECT {} FROM import_settings WHERE source = 5",
                                           ImportSettingsTable().SelectList()));
  auto s = First(ImportSettingsTable(), rows);
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->Options.IsZero());
}

TEST_P(Rows, RecordUpdateWritesNonEmptyFieldsAndColumnUpdateWritesZeros) {
  ImportRecord rec;
  rec.UniqueID = "rec-2";
  rec.Status = kImportRecordRunning;
  rec.ErrorMsg = "first";
  rec.NewUserNum = 7;
  std::vector<ImportRecord> rows{rec};
  ASSERT_TRUE(ImportRecordTable().Insert(*db_.Orm(), rows));

  ImportRecord change;
  change.Status = kImportRecordDone;  // ErrorMsg and NewUserNum stay empty
  db::Params p;
  auto set = ImportRecordTable().RecordSet(change, p, {"unique_id"});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "status = $1, updated_at = now()");
  p.emplace_back("rec-2");
  ASSERT_TRUE(db_.Orm()->Exec(fmt::format("UPDATE import_record SET {} WHERE unique_id = $2", *set),
                              p));
  EXPECT_EQ(peek_->One("SELECT status || ' ' || error_msg || ' ' || new_user_num || ' ' || "
                       "(updated_at > created_at)::text FROM import_record"),
            "3 first 7 true");

  db::Params q;
  auto cols = ImportRecordTable().ColumnSet(change, {"error_msg", "new_user_num"}, q);
  ASSERT_TRUE(cols);
  q.emplace_back("rec-2");
  ASSERT_TRUE(
      db_.Orm()->Exec(fmt::format("UPDATE import_record SET {} WHERE unique_id = $3", *cols), q));
  EXPECT_EQ(peek_->One("SELECT status || ' [' || error_msg || '] ' || new_user_num FROM "
                       "import_record"),
            "3 [] 0");
  EXPECT_FALSE(ImportRecordTable().ColumnSet(change, {"no_such_column"}, q));
}

TEST_P(Rows, IdListsBindAsOneArray) {
  std::vector<ScimGroupMember> members(3);
  for (size_t i = 0; i < members.size(); ++i) members[i].UniqueID = fmt::format("m\"{},{}", i, i);
  ASSERT_TRUE(ScimGroupMemberTable().Insert(*db_.Orm(), members));
  EXPECT_GT(members[2].Id, members[0].Id);
  std::vector<std::string> ids{"m\"0,0", "m\"2,2", "none"};
  auto n = db_.Orm()->Query("SELECT count(*) AS n FROM scim_group_member WHERE unique_id = "
                            "ANY($1::text[])",
                            {TextArray(ids)});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->Int(0, "n"), 2);
  auto none = db_.Orm()->Query(
      "SELECT count(*) AS n FROM scim_group_member WHERE unique_id = ANY($1::text[])",
      {TextArray({})});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Int(0, "n"), 0);
}

INSTANTIATE_TEST_SUITE_P(Encryption, Rows, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Aes" : "Plain"; });

TEST(RowJson, KeysAndSecretsOfTheJsonForm) {
  IdpPO idp;
  idp.Name = "n";
  idp.SetApiKey("secret-token");
  idp.SpKey = C("private");
  idp.CreatedAt = kT1;
  auto j = RowJson(IdpTable(), idp).dump();
  EXPECT_EQ(j.find("secret-token"), std::string::npos);
  EXPECT_EQ(j.find("private"), std::string::npos);
  EXPECT_NE(j.find(R"("created_at":"2025-12-06T05:46:40.123456Z")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("api_key_hash":")"), std::string::npos);
  EXPECT_EQ(j.find("\"unique_id\""), std::string::npos);  // omitted when empty
  EXPECT_NE(j.find(R"("domain":{"Data":null})"), std::string::npos) << j;

  ImportUser u;
  auto uj = RowJson(ImportUserTable(), u).dump();
  EXPECT_NE(uj.find(R"("group_ids":null)"), std::string::npos) << uj;
  EXPECT_EQ(uj.find("\"id\""), std::string::npos);
  EXPECT_EQ(uj.find("deleted_at"), std::string::npos);
}

}  // namespace
}  // namespace tavix::po
