#include "gateway/strategy/import_strategies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/dao/import_settings_dao.h"
#include "data/po/schema_env.h"
#include "support/strategy_doubles.h"
#include "lib/errors/errs.h"
#include "support/capture_logger.h"
#include "support/fake_local_configs.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::gateway {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::CaptureLogger;
using ::tavix::testing::FakeLocalConfigs;
using ::tavix::testing::PlatformHook;
using ::tavix::testing::SubstituteUserPlatform;
using Strings = std::vector<std::string>;

const Context kCtx = Context::Background();

PlatformHook ErrorHook(std::string message) {
  PlatformHook h;
  h.kind = PlatformHook::Kind::kError;
  h.message = std::move(message);
  return h;
}

PlatformHook ResultHook(std::string result) {
  PlatformHook h;
  h.kind = PlatformHook::Kind::kResult;
  h.result = std::move(result);
  return h;
}

// The cloud-side strategy over HTTP to a substitute, with scripted providers.
struct Vqs {
  Vqs() {
    platform.AddUser({{"unique_id", "u1"}, {"first_name", "Ada"}});
    platform.ListenHttp();
    auto props = std::make_shared<props::AppPropsImpl>();
    props->Set("vqs.api", platform.HttpBaseUrl());
    strategy =
        NewVQSImportStrategy(NewVQSClient(cfg, props, logger), cfg, logger, shadow, directory);
  }
  // Each call as "<method> <params>", groups shortened to
  // "<unique_id>=<name>@<external_id>" (status 1 marked with "+").
  Strings CallLines() {
    Strings out;
    for (const auto& c : platform.Calls()) {
      std::string line = c.method;
      if (!c.params.empty()) {
        json p = json::parse(c.params);
        if (c.method == "userGroup_updateGroups" || c.method == "userGroup_addGroups") {
          for (const auto& g : p[0]) {
            line += " " + g.value("unique_id", "") + "=" + g.value("name", "") + "@" +
                    g.value("external_id", "");
            if (c.method == "userGroup_addGroups" && g.value("status", 0) == 1) line += "+";
          }
        } else {
          line += " " + p.dump();
        }
      }
      out.push_back(line);
    }
    return out;
  }

  SubstituteUserPlatform platform;
  std::shared_ptr<FakeLocalConfigs> cfg = std::make_shared<FakeLocalConfigs>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<testing::FakeShadow> shadow = std::make_shared<testing::FakeShadow>();
  std::shared_ptr<testing::FakeDirectoryImport> directory =
      std::make_shared<testing::FakeDirectoryImport>();
  std::unique_ptr<ServiceStrategy> strategy;
};

model::ImportGroupDTO Fetched(std::string id, std::string name) {
  model::ImportGroupDTO g;
  g.ID = std::move(id);
  g.Name = std::move(name);
  return g;
}

TEST(VqsStrategy, SaveImportGroupMirrorsTheDirectoryGroups) {
  struct Case {
    std::string name;
    std::vector<model::ImportGroupDTO> fetched;
    std::vector<json> peers;
    std::string failing;  // a method answered with an error
    Strings calls;        // after the listing
    Strings to_add, to_del, to_update;
    std::string error;
  };
  const Case cases[] = {
      {"duplicate names take the end of their ids; a renamed name seen once is kept",
       {Fetched("g-a1b2", "Sales"), Fetched("g-c3d4", "Sales"), Fetched("g-e5f6", "Sales (a1b2)")},
       {},
       "",
       {"userGroup_addGroups =Sales (a1b2)@g-a1b2+ =Sales (c3d4)@g-c3d4+ =Sales (a1b2)@g-e5f6+"},
       {"g-a1b2", "g-c3d4", "g-e5f6"},
       {},
       {}},
      {"a duplicated name with an id shorter than four characters takes the whole id",
       {Fetched("a1", "Ops"), Fetched("b", "Ops")},
       {},
       "",
       {"userGroup_addGroups =Ops (a1)@a1+ =Ops (b)@b+"},
       {"a1", "b"},
       {},
       {}},
      {"a peer group of the same name without external id is adopted",
       {Fetched("d1", "Staff")},
       {{{"unique_id", "p1"}, {"name", "Staff"}}},
       "",
       {"userGroup_updateGroups p1=Staff@d1"},
       {},
       {},
       {"p1"}},
      {"a directory group renamed is renamed on the peer by its external id",
       {Fetched("d1", "Engineering")},
       {{{"unique_id", "p1"}, {"name", "Dev"}, {"external_id", "d1"}}},
       "",
       {"userGroup_updateGroups p1=Engineering@d1"},
       {},
       {},
       {"p1"}},
      {"a mirror of a group no longer fetched is deleted by its unique id; local groups stay",
       {Fetched("d1", "Staff")},
       {{{"unique_id", "p1"}, {"name", "Staff"}, {"external_id", "d1"}},
        {{"unique_id", "p2"}, {"name", "Gone"}, {"external_id", "d2"}},
        {{"unique_id", "p3"}, {"name", "Local"}}},
       "",
       {R"(userGroup_deleteGroups [["p2"]])"},
       {},
       {"d2"},
       {}},
      {"no fetched groups delete every mirrored group",
       {},
       {{{"unique_id", "p1"}, {"name", "A"}, {"external_id", "d1"}},
        {{"unique_id", "p2"}, {"name", "B"}, {"external_id", "d2"}},
        {{"unique_id", "p3"}, {"name", "Local"}}},
       "",
       {R"(userGroup_deleteGroups [["p1","p2"]])"},
       {},
       {"d1", "d2"},
       {}},
      {"nothing to do makes no call",
       {Fetched("d1", "Staff")},
       {{{"unique_id", "p1"}, {"name", "Staff"}, {"external_id", "d1"}}},
       "",
       {},
       {},
       {},
       {}},
      {"a group re-pointed by name is not deleted under its former external id",
       {Fetched("new", "Sales")},
       {{{"unique_id", "p1"}, {"name", "Sales"}, {"external_id", "old"}}},
       "",
       {"userGroup_updateGroups p1=Sales@new"},
       {},
       {},
       {"p1"}},
      {"a re-pointed group no longer answers to its former id, which gets a group of its own",
       {Fetched("new", "Sales"), Fetched("old", "Other")},
       {{{"unique_id", "p1"}, {"name", "Sales"}, {"external_id", "old"}}},
       "",
       {"userGroup_updateGroups p1=Sales@new", "userGroup_addGroups =Other@old+"},
       {"old"},
       {},
       {"p1"}},
      {"a failed update stops the run",
       {Fetched("d1", "Staff"), Fetched("d2", "New")},
       {{{"unique_id", "p1"}, {"name", "Staff"}},
        {{"unique_id", "p2"}, {"name", "X"}, {"external_id", "d9"}}},
       "userGroup_updateGroups",
       {"userGroup_updateGroups p1=Staff@d1"},
       {},
       {},
       {},
       "refused"},
      {"a failed addition leaves the updates made and deletes nothing",
       {Fetched("d1", "Staff"), Fetched("d2", "New")},
       {{{"unique_id", "p1"}, {"name", "Staff"}},
        {{"unique_id", "p2"}, {"name", "X"}, {"external_id", "d9"}}},
       "userGroup_addGroups",
       {"userGroup_updateGroups p1=Staff@d1", "userGroup_addGroups =New@d2+"},
       {},
       {},
       {},
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vqs v;
    for (const auto& p : c.peers) v.platform.AddGroup(p);
    v.directory->groups = c.fetched;
    if (!c.failing.empty()) v.platform.AddHook(c.failing, ErrorHook("refused"));
    model::ImportDataSourceQuery query;
    query.TaskID = "t1";
    auto r = v.strategy->SaveImportGroup(kCtx, query);
    Strings want = {"userGroup_getAllUserGroup"};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(v.CallLines(), want);
    ASSERT_EQ(v.directory->queries.size(), 1u);
    EXPECT_EQ(v.directory->queries[0].TaskID, "t1");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->ToAdd, c.to_add);
    EXPECT_EQ((*r)->ToDel, c.to_del);
    EXPECT_EQ((*r)->ToUpdate, c.to_update);
  }
}

TEST(VqsStrategy, SaveImportGroupLogsAndStopsAtAFailedFetchOrListing) {
  Vqs v;
  v.directory->groups = {Fetched("x-1234", "Dup"), Fetched("y-5678", "Dup")};
  v.platform.AddHook("userGroup_addGroups", ErrorHook("full"));
  EXPECT_EQ(v.strategy->SaveImportGroup(kCtx, {}).error().Text(), "full");
  EXPECT_TRUE(v.logger->Has("renaming duplicate group: Dup to Dup (1234)"));
  EXPECT_TRUE(v.logger->Has("SaveImportGroup: importGroups: 2"));
  EXPECT_TRUE(v.logger->Has("SaveImportGroup: vqsGroups: 1"));  // the root group
  EXPECT_TRUE(v.logger->Has("SaveImportGroup: updateGroups: []"));
  EXPECT_TRUE(v.logger->Has(R"(SaveImportGroup: toAdd: ["x-1234","y-5678"])"));
  EXPECT_TRUE(v.logger->Has("SaveImportGroup: AddGroups err: full"));
  EXPECT_FALSE(v.logger->Has("SaveImportGroup: toDel:"));

  v.platform.ClearCalls();
  v.platform.AddHook("userGroup_getAllUserGroup", ErrorHook("down"));
  EXPECT_EQ(v.strategy->SaveImportGroup(kCtx, {}).error().Text(), "down");
  EXPECT_EQ(v.CallLines(), Strings{"userGroup_getAllUserGroup"});

  v.platform.ClearCalls();
  v.directory->error = "directory unreachable";
  EXPECT_EQ(v.strategy->SaveImportGroup(kCtx, {}).error().Text(), "directory unreachable");
  EXPECT_EQ(v.platform.CallCount(), 0u);
}

TEST(VqsStrategy, UserGroupsChangeOnlyDirectoryMemberships) {
  Vqs v;
  // g3 is a membership of another origin: kept, and asked for again.
  const std::string memberships =
      R"([{"unique_id":"m1","group_id":"g1","user_id":"u1","source":1},)"
      R"({"unique_id":"m2","group_id":"g2","user_id":"u1","source":1},)"
      R"({"unique_id":"m3","group_id":"g3","user_id":"u1","source":2}])";
  v.platform.AddHook("userGroup_listUserInGroupsByUserId", ResultHook(memberships));
  auto change = v.strategy->CalculateUserGroupsChange(kCtx, "u1", {"g3", "g1", "g4"});
  ASSERT_TRUE(change) << change.error().Text();
  EXPECT_EQ(change->to_add, (Strings{"g3", "g4"}));
  EXPECT_EQ(change->to_del, Strings{"g2"});

  v.platform.ClearCalls();
  model::UpdateUserGroupParams params;
  params.UserId = "u1";
  params.GroupIds = Strings{"g3", "g1", "g4"};
  ASSERT_TRUE(v.strategy->UpdateUserGroups(kCtx, params));
  EXPECT_EQ(v.CallLines(), (Strings{R"(userGroup_listUserInGroupsByUserId ["u1"])",
                                    R"(userGroup_addUserToGroups ["u1",["g3","g4"]])",
                                    R"(userGroup_removeUserFromGroups ["u1",["g2"]])"}));

  // A failed addition removes nothing.
  v.platform.ClearCalls();
  v.platform.AddHook("userGroup_addUserToGroups", ErrorHook("refused"));
  EXPECT_EQ(v.strategy->UpdateUserGroups(kCtx, params).error().Text(), "refused");
  EXPECT_EQ(v.CallLines().size(), 2u);

  // Nothing differs: only the look-up.
  v.platform.ClearCalls();
  params.GroupIds = Strings{"g1", "g2"};
  ASSERT_TRUE(v.strategy->UpdateUserGroups(kCtx, params));
  EXPECT_EQ(v.CallLines().size(), 1u);
}

TEST(VqsStrategy, NeedUpdateUserGroupsComparesAsSets) {
  Vqs v;
  struct Case {
    Strings now, before;
    bool want;
  };
  const Case cases[] = {
      {{"a", "b"}, {"b", "a"}, false}, {{}, {}, false},
      {{"a", "a"}, {"a"}, true},       {{"a", "b"}, {"a", "c"}, true},
      {{"a", "a"}, {"a", "b"}, true},
  };
  for (const auto& c : cases) {
    auto r = v.strategy->NeedUpdateUserGroups(c.now, c.before);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << ListText(c.now) << " " << ListText(c.before);
  }
}

TEST(VqsStrategy, ImportsAreRefusedInShadowMode) {
  Vqs v;
  EXPECT_TRUE(v.strategy->CheckImportPermission(kCtx));
  v.shadow->shadow = true;
  auto refused = v.strategy->CheckImportPermission(kCtx);
  ASSERT_FALSE(refused);
  auto coded = errs::FindCoded(refused.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->GetErrorCode(), kCodeShadowModeReadonly);
  EXPECT_EQ(coded->Text(),
            "CODE_DIRECTORY_SHADOW_MODE_READONLY: not allowed to modify in shadow mode");
  v.shadow->error = "console core unreachable";
  auto failed = v.strategy->CheckImportPermission(kCtx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "console core unreachable");
  EXPECT_FALSE(errs::FindCoded(failed.error()));
}

TEST(VqsStrategy, FixedAnswersOfTheCloud) {
  Vqs v;
  EXPECT_EQ(v.strategy->GetStrategyType(), "vqs");
  EXPECT_TRUE(v.strategy->AllowUpdateUserGroups());
  EXPECT_EQ(v.strategy->GetMergedLocalGroupName("Ops"), "Ops-LOCAL");
  auto root = v.strategy->GetRootUserGroup(kCtx);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ(**root, model::QRVGroup{});
  EXPECT_TRUE(v.strategy->SystemIdpScopeSelected(kCtx));
  EXPECT_EQ(v.CallLines(), Strings{"system_idpScopeSelected"});
}

// The local platform's strategy over the unix socket, with a real settings store.
class Qrv : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.AddUser({{"unique_id", "u1"}, {"first_name", "Ada"}});
    platform.AddGroup({{"unique_id", "root"}, {"name", "Everyone"}});
    platform.ListenUnix(socket);
    auto props = std::make_shared<props::AppPropsImpl>();
    props->Set("path.qrv_go.jsonrpc_sock", socket);
    db_ = po::testing::NewSchemaDb("qrvscope", false);
    settings =
        dao::NewImportSettingsDao(std::shared_ptr<db::DatabaseService>(std::move(db_.service)));
    strategy = NewQRVImportStrategy(NewQRVClient(cfg, props, logger), cfg, logger, settings);
  }
  void AddSettings(define::ImportUserSource source, int64_t scope) {
    po::ImportSettings row;
    row.Source = source;
    row.SetDefaultOptions(false);
    row.Options.ImportRuleAssignScope = scope;
    auto st = settings->Insert(row);
    ASSERT_TRUE(st) << st.error().Text();
  }

  ::tavix::testing::TempDir dir{"qrv-strategy"};
  std::string socket = (dir / "qrv.sock").string();
  SubstituteUserPlatform platform;
  std::shared_ptr<FakeLocalConfigs> cfg = std::make_shared<FakeLocalConfigs>();
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  po::testing::SchemaDb db_;
  std::shared_ptr<dao::ImportSettingsDao> settings;
  std::unique_ptr<ServiceStrategy> strategy;
};

TEST_F(Qrv, AssignScopeOfTheNewestSettingsGatesGroupUpdates) {
  // No row, then a newest row with 0, then one with 1.
  struct Step {
    std::optional<define::ImportUserSource> source;
    int64_t scope;
    bool allow;
    bool need_for_differing;
  };
  const Step steps[] = {{std::nullopt, 0, false, false},
                        {define::ImportUserSource::kLdap, 0, false, false},
                        {define::ImportUserSource::kAd, 1, true, true}};
  for (const auto& s : steps) {
    if (s.source) AddSettings(*s.source, s.scope);
    EXPECT_EQ(strategy->AllowUpdateUserGroups(), s.allow);
    auto differing = strategy->NeedUpdateUserGroups({"a"}, {"b"});
    ASSERT_TRUE(differing) << differing.error().Text();
    EXPECT_EQ(*differing, s.need_for_differing);
  }
  auto same = strategy->NeedUpdateUserGroups({"a", "b"}, {"b", "a"});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto longer = strategy->NeedUpdateUserGroups({"a", "a"}, {"a"});
  ASSERT_TRUE(longer);
  EXPECT_TRUE(*longer);
  EXPECT_TRUE(
      logger->Has("[NeedUpdateUserGroups] importRuleAssignScope: 1, newIds: [a a], oldIds: [a]"));
  EXPECT_EQ(platform.CallCount(), 0u);
}

TEST_F(Qrv, LocalAnswersWithoutCalls) {
  EXPECT_EQ(strategy->GetStrategyType(), "qrv");
  EXPECT_EQ(strategy->GetMergedLocalGroupName("Ops"), "Ops");
  auto saved = strategy->SaveImportGroup(kCtx, {});
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  auto change = strategy->CalculateUserGroupsChange(kCtx, "u1", {"g1"});
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, GroupsChange{});
  EXPECT_TRUE(strategy->CheckImportPermission(kCtx));
  EXPECT_TRUE(strategy->SystemIdpScopeSelected(kCtx));
  EXPECT_EQ(platform.CallCount(), 0u);

  // The root group and whole-list group updates reach the peer.
  auto root = strategy->GetRootUserGroup(kCtx);
  ASSERT_TRUE(root && *root) << (root ? "none" : root.error().Text());
  EXPECT_EQ((*root)->Name, "Everyone");
  model::UpdateUserGroupParams params;
  params.UserId = "u1";
  params.GroupIds = Strings{"root"};
  ASSERT_TRUE(strategy->UpdateUserGroups(kCtx, params));
  auto calls = platform.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "userGroup_updateUserGroups");
  EXPECT_EQ(platform.GroupMembers("root"), Strings{"u1"});
}

TEST_F(Qrv, SsoLinksOfBothStrategiesAreExact) {
  models::IdpDetail idp;
  idp.Domain = "sso.example.test";
  auto local = strategy->GetSsoLoginLink("u1", idp);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(*local,
            "brevix-standard://brevix-standard/idp?dn=sso.example.test&url="
            "http://127.0.0.1/invite/u1");

  Vqs v;
  auto cloud = v.strategy->GetSsoLoginLink("u1", idp);
  ASSERT_TRUE(cloud) << cloud.error().Text();
  EXPECT_EQ(*cloud,
            "brevix-standard://brevix-standard/idp?dn=sso.example.test&url="
            "brevix-standard://brevix-standard/credential?a=http://127.0.0.1/hub&id=u1&code=code-u1"
            "&src=vqs");
  // Values go in unescaped.
  v.platform.AddHook("credential_storeRecordAndCode",
                     ResultHook(R"({"code":"c&d","hub_endpoint":"h?x","id":"i#1"})"));
  EXPECT_EQ(*v.strategy->GetSsoLoginLink("u1", idp),
            "brevix-standard://brevix-standard/idp?dn=sso.example.test&url="
            "brevix-standard://brevix-standard/credential?a=h?x&id=i#1&code=c&d&src=vqs");

  // A domain that would split the link is refused.
  for (const std::string bad : {"a&b", "a?b", "a#b", "a/b", "a b", "a\nb"}) {
    idp.Domain = bad;
    auto r = strategy->GetSsoLoginLink("u1", idp);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "the identity provider's domain is not a host name");
    EXPECT_FALSE(v.strategy->GetSsoLoginLink("u1", idp)) << bad;
  }
  // The peer's error comes back unchanged.
  idp.Domain = "sso.example.test";
  platform.AddHook("user_getInvitationLink", ErrorHook("no such user"));
  EXPECT_EQ(strategy->GetSsoLoginLink("u1", idp).error().Text(), "no such user");
}

}  // namespace
}  // namespace tavix::gateway
