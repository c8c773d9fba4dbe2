// The SCIM operations of the identity-provider service on a real database
// (encryption on), the substitute user platform (local over a unix socket,
// cloud-side over HTTP) and an import service double.
#include <gtest/gtest.h>

#include <algorithm>

#include "data/po/schema_env.h"
#include "frame/cfgs/config_keys.h"
#include "gateway/strategy/strategy_doubles.h"
#include "idp/scim/error.h"
#include "idp/service/idp_service.h"
#include "lib/errors/errs.h"
#include "support/capture_logger.h"
#include "support/engine_stack.h"
#include "support/fake_clock.h"
#include "support/fake_import_service.h"
#include "support/fake_local_configs.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::idp {
namespace TAVIX_TEST_UNIT {

using nlohmann::json;
using ::tavix::testing::SubstituteUserPlatform;

const Context kCtx = Context::Background();

// Uses EXPECT because ASSERT cannot return from a function with a result. Bad text marks the test
// as failed and yields empty attributes.
models::ResourceAttributes Attrs(std::string_view text) {
  auto a = models::DecodeResourceAttributes(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : models::ResourceAttributes();
}

// Member order matters: the initializers below use members declared above them, such as cfg and
// logger for env, or db and clock for idp_dao. The constructor body runs after all of them and
// builds manager and service, which need the platform addresses. Destruction goes the other way,
// so service goes first, while its stores and the servers still exist.
struct World {
  World() {
    // Switched on before any test writes a row, so the CipherText fields are exercised with
    // encryption throughout.
    po::testing::UseEncryption(true);
    ::tavix::testing::ServePlatform(local, *props, socket);
    ::tavix::testing::ServeCloud(cloud, *props);
    // Has to be set before NewZorvoAPI is handed props further down.
    props->Set("zorvo.api", zorvo.BaseUrl());
    manager = ::tavix::testing::NewStandInManager(cfg, props, logger, env);
    models::ProfileMasterInfo pm;
    pm.ID = "pm-1";
    pm.Name = "Corp IdP";
    pm.Status = 1;
    imports->pm_info = pm;
    IdpServiceDeps deps;
    deps.cfg = cfg;
    deps.props = props;
    deps.logger = logger;
    deps.idp_dao = idp_dao;
    deps.scim_user_dao = scim_users;
    deps.scim_group_dao = scim_groups;
    deps.scim_group_member_dao = scim_members;
    deps.import_service = imports;
    deps.strategy_manager = manager;
    deps.env_manager = env;
    deps.directory_service =
        directory::NewDirectoryService({.configs = cfg, .logger = logger}, {});
    deps.zorvo = rest::NewZorvoAPI(*props);
    deps.clock = clock;
    service = NewIdpService(std::move(deps));
  }
  // Chooses the platform that serves users: cloud when on, local when off. The cache is dropped
  // after the write because env may hold an answer worked out from the earlier flag.
  void UseVqs(bool on) {
    ASSERT_TRUE(cfg->SetBool(cfgs::kVqsEnable, on));
    env->InvalidateCache();
  }
  // Inserts straight through the dao, bypassing the service. Status 1 is an enabled provider and 2
  // a disabled one; the token goes through SetApiKey even when it is empty.
  void AddIdp(const std::string& id, const std::string& token, po::IdpStatus status = 1) {
    po::IdpPO row;
    row.UniqueID = id;
    row.Name = "Corp IdP";
    row.Status = status;
    row.Domain = db::CipherText{std::string("sso.corp.example")};
    row.EntityID = "/saml/default";
    row.SetApiKey(token);
    ASSERT_TRUE(idp_dao->Insert(kCtx, row));
  }
  size_t Calls(const SubstituteUserPlatform& p, const std::string& method) {
    // Taking one copy keeps begin and end on the same container while the platform may still be
    // recording.
    auto calls = p.Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const auto& c) { return c.method == method; });
  }

  po::testing::SchemaDb schema = po::testing::NewSchemaDb("idpscim");
  // Takes the service out of schema, which stays as a member and, being declared earlier, outlives
  // every user of db.
  std::shared_ptr<db::DatabaseService> db{std::move(schema.service)};
  ::tavix::testing::TempDir dir{"idpscim"};
  std::string socket = (dir / "qrv.sock").string();
  SubstituteUserPlatform local;
  SubstituteUserPlatform cloud;
  ::tavix::testing::HttpTestServer zorvo;
  std::shared_ptr<::tavix::testing::FakeClock> clock =
      std::make_shared<::tavix::testing::FakeClock>();
  std::shared_ptr<::tavix::testing::FakeLocalConfigs> cfg =
      std::make_shared<::tavix::testing::FakeLocalConfigs>();
  std::shared_ptr<props::AppPropsImpl> props = std::make_shared<props::AppPropsImpl>();
  std::shared_ptr<::tavix::testing::CaptureLogger> logger =
      std::make_shared<::tavix::testing::CaptureLogger>();
  std::shared_ptr<env::EnvManager> env = env::NewEnvManager(cfg, logger);
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::shared_ptr<dao::IdpDao> idp_dao = dao::NewIdpDao(db, clock);
  std::shared_ptr<dao::ScimUserDao> scim_users = dao::NewScimUserDao(db);
  std::shared_ptr<dao::ScimGroupDao> scim_groups = dao::NewScimGroupDao(db);
  std::shared_ptr<dao::ScimGroupMemberDao> scim_members = dao::NewScimGroupMemberDao(db);
  std::shared_ptr<::tavix::testing::FakeImportService> imports =
      std::make_shared<::tavix::testing::FakeImportService>();
  std::unique_ptr<IdpService> service;
};

TEST(IdpScim, BearerTokenCheck) {
  World w;
  w.AddIdp("idp-1", "scim-token-1");
  w.AddIdp("idp-off", "off-token", 2);
  // A row without a token holds the hash of the empty text.
  w.AddIdp("idp-google", "");
  struct Case {
    std::string header;
    std::string code;  // empty: accepted
    std::string reason;
  };
  // The prefix is removed only in the exact spelling "Bearer ", and the rest is trimmed, so a
  // doubled space passes and a bare token does too. With "bearer" in lower case the word stays
  // part of the key and the lookup misses. A key that ends up empty must be refused on its own
  // account: looked up, it would match the idp-google row and let the caller in.
  const std::vector<Case> cases = {
      {"Bearer scim-token-1", "", ""},
      {"Bearer  scim-token-1 ", "", ""},
      {"scim-token-1", "", ""},
      {"bearer scim-token-1", "CODE_DIRECTORY_U_UNAUTHORIZED", "api key not exist"},
      {"Bearer other", "CODE_DIRECTORY_U_UNAUTHORIZED", "api key not exist"},
      {"Bearer ", "CODE_DIRECTORY_U_UNAUTHORIZED", "api key is invalid"},
      {" \t ", "CODE_DIRECTORY_U_UNAUTHORIZED", "api key is invalid"},
      {"", "CODE_DIRECTORY_U_UNAUTHORIZED", "api key is invalid"},
      {"Bearer off-token", "CODE_DIRECTORY_IDP_DISABLED", "idp is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.header + "]");
    Status s = w.service->VerifyScimKey(kCtx, c.header);
    if (c.code.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(errs::GetCodeErr(s.error()).GetErrorCode(), c.code);
    // The reason is checked as well because the unknown key and the empty key share one code.
    EXPECT_NE(s.error().Text().find(c.reason), std::string::npos) << s.error().Text();
  }
  // A store that fails is its own failure, not a refusal of the token.
  ASSERT_TRUE(w.db->OrmDB()->Exec("ALTER TABLE idp RENAME TO idp_away"));
  // The token is one accepted above, so the renamed table is the only thing that can make this
  // call fail.
  Status s = w.service->VerifyScimKey(kCtx, "Bearer scim-token-1");
  // The name is put back before the checks, since a failed ASSERT leaves the test at once.
  ASSERT_TRUE(w.db->OrmDB()->Exec("ALTER TABLE idp_away RENAME TO idp"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().find("api key"), std::string::npos) << s.error().Text();
}

TEST(IdpScim, FixedDocumentsAndResourceTypes) {
  World w;
  auto config = models::EncodeJSON(w.service->ScimGetServiceProviderConfig());
  ASSERT_TRUE(config);
  // Compared as exact text, so the key order, the nested authenticationSchemes object and the
  // explicit nulls are all part of the contract.
  EXPECT_EQ(*config,
            R"({"authenticationSchemes":{"authenticationSchemes":null},)"
            R"("bulk":{"maxOperations":100,"maxPayloadSize":1048576,"supported":false},)"
            R"("changePassword":{"supported":false},"etag":{"supported":false},)"
            R"("filter":{"maxResults":1000,"supported":true},"patch":{"supported":true},)"
            R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],)"
            R"("sort":{"supported":false},"xmlDataFormat":null})");

  models::SearchResponse types = w.service->ScimGetServiceResourceTypes();
  ASSERT_TRUE(types.Resources);
  ASSERT_EQ(types.Resources->size(), 2u);
  EXPECT_EQ(types.TotalResults, 2);
  // The page size is a fixed 10 and not the number of resources returned, which is 2.
  EXPECT_EQ(types.ItemsPerPage, 10);
  EXPECT_EQ(types.StartIndex, 1);
  // Parsed before comparing, so unlike the configuration above the order of keys does not matter
  // here.
  json users = json::parse(*models::EncodeJSON(*types.Resources->front()));
  EXPECT_EQ(users["id"], "User");
  EXPECT_EQ(users["name"], "User");
  EXPECT_EQ(users["description"], "User Account");
  EXPECT_EQ(users["endpoint"], "/Users");
  EXPECT_EQ(users["schema"], "urn:ietf:params:scim:schemas:core:2.0:User");
  EXPECT_EQ(users["schemas"], json::array({"urn:ietf:params:scim:schemas:core:2.0:ResourceType"}));
  json groups = json::parse(*models::EncodeJSON(*(*types.Resources)[1]));
  EXPECT_EQ(groups["id"], "Group");
  EXPECT_EQ(groups["endpoint"], "/Groups");
  EXPECT_EQ(groups["schema"], "urn:ietf:params:scim:schemas:core:2.0:Group");

  // Another resource type: 501 with a body of "schemas" and "status" only.
  auto devices = w.service->ScimCreate(kCtx, "Devices", Attrs(R"({"displayName":"x"})"));
  ASSERT_FALSE(devices);
  auto e = scim::AsScimError(devices.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ToJson(), R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"501"})");
  // Users in any letter case reach the user handler.
  auto missing = w.service->ScimGetByID(kCtx, "USERS", "nope");
  ASSERT_FALSE(missing);
  // A 404 shows that the user handler ran and found nothing; an unrecognised type would have given
  // 501.
  EXPECT_EQ(scim::AsScimError(missing.error())->status, 404);
  // Neither the refused create nor the failed lookup may count as a sync.
  EXPECT_EQ(w.imports->sync_done_calls.load(), 0);
}

TEST(IdpScim, Listings) {
  World w;
  auto no_groups = w.service->GetScimGroups(kCtx);
  ASSERT_TRUE(no_groups) << no_groups.error().Text();
  EXPECT_TRUE(no_groups->empty());
  // An empty listing has to encode as an empty array, not as null.
  EXPECT_EQ(*models::EncodeValue(*no_groups), "[]");

  po::ScimGroupPO lonely, full;
  lonely.UniqueID = "grp-lonely";
  lonely.GroupID = "g-1";
  lonely.DisplayName = db::CipherText{std::string("Lonely")};
  full.UniqueID = "grp-full";
  full.GroupID = "g-2";
  full.DisplayName = db::CipherText{std::string("Full")};
  ASSERT_TRUE(w.scim_groups->Create(kCtx, lonely));
  ASSERT_TRUE(w.scim_groups->Create(kCtx, full));
  std::vector<po::ScimGroupMember> members;
  // Inserted against alphabetical order, so the expectation below can tell insertion order from
  // sorting by value.
  for (const char* v : {"s-b", "s-a"}) {
    po::ScimGroupMember m;
    m.UniqueID = std::string("m-") + v;
    // Members are tied to the group's UniqueID, not to its GroupID "g-2".
    m.UpID = "grp-full";
    m.Type = "User";
    m.Value = v;
    members.push_back(m);
  }
  ASSERT_TRUE(w.scim_members->BatchCreate(kCtx, members));
  auto groups = w.service->GetScimGroups(kCtx);
  ASSERT_TRUE(groups);
  json list = json::parse(*models::EncodeValue(*groups));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "grp-lonely");
  EXPECT_EQ(list[0]["display_name"], "Lonely");
  // A group without members gives null for its user list, in contrast to the empty outer listing,
  // which gives an array.
  EXPECT_TRUE(list[0]["scim_user_ids"].is_null());
  EXPECT_EQ(list[1]["scim_user_ids"], json::array({"s-b", "s-a"}));

  auto created = w.service->ScimCreate(kCtx, "Users",
                                       Attrs(R"({"userName":"ann@corp.example","externalId":"e1"})"));
  ASSERT_TRUE(created) << created.error().Text();
  auto users = w.service->GetScimUsers(kCtx);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].ID, created->ID);
  EXPECT_EQ((*users)[0].Username, "ann@corp.example");
  EXPECT_EQ((*users)[0].ExternalID, "e1");
  // The request leaves out "active", so this is the status a new user gets by default.
  EXPECT_EQ((*users)[0].Status, 1);
  // The request carries no such id either, so a value here comes from the create itself.
  EXPECT_FALSE((*users)[0].UserID.empty());
}

// A successful write marks the sync as done on either platform, but the import statistics go out
// only for a create that is cloud-side and happens before the first sync is recorded.
TEST(IdpScim, BookkeepingAfterWrites) {
  struct Case {
    std::string name;
    bool vqs;
    bool sync_done;
    bool stats;  // a create reports the statistics
  };
  // Only the first row meets both conditions for the statistics; the other two each break one of
  // them.
  const std::vector<Case> cases = {
      {"cloud-side", true, false, true},
      {"cloud-side after the first sync", true, true, false},
      {"local", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.UseVqs(c.vqs);
    ASSERT_TRUE(w.cfg->SetBool(cfgs::kSyncDone, c.sync_done));
    // Held by reference, so later counts see the calls made in the meantime.
    SubstituteUserPlatform& platform = c.vqs ? w.cloud : w.local;
    // A failed create touches nothing.
    auto bad = w.service->ScimCreate(kCtx, "Users", Attrs(R"({"userName":"no-at-sign"})"));
    ASSERT_FALSE(bad);
    // The user name lacks an at sign and is refused as a bad request, before any of the
    // bookkeeping runs.
    EXPECT_EQ(scim::AsScimError(bad.error())->status, 400);
    EXPECT_EQ(w.imports->sync_done_calls.load(), 0);
    EXPECT_EQ(w.Calls(platform, "user_updateImportStats"), 0u);

    auto created = w.service->ScimCreate(
        kCtx, "Users", Attrs(R"({"userName":"bob@corp.example","active":true})"));
    ASSERT_TRUE(created) << created.error().Text();
    // One call is expected in every case, even where the stored flag already says the sync is
    // done.
    EXPECT_EQ(w.imports->sync_done_calls.load(), 1);
    EXPECT_EQ(w.Calls(platform, "user_updateImportStats"), c.stats ? 1u : 0u);
    if (c.stats) {
      auto calls = platform.Calls();
      auto it = std::find_if(calls.begin(), calls.end(),
                             [](const auto& k) { return k.method == "user_updateImportStats"; });
      // The first parameter is the counts object. One user created without failure gives failed 0,
      // success 1 and total 1.
      EXPECT_EQ(json::parse(it->params)[0], json::parse(R"({"failed":0,"success":1,"total":1})"));
    }
    ASSERT_TRUE(w.service->ScimDelete(kCtx, "users", created->ID));
    EXPECT_EQ(w.imports->sync_done_calls.load(), 2);
    // The delete raised the sync count from 1 to 2 above but leaves the statistics where the
    // create put them.
    EXPECT_EQ(w.Calls(platform, "user_updateImportStats"), c.stats ? 1u : 0u);
  }
}

TEST(IdpScim, SearchFailsWhenItsBookkeepingFails) {
  World w;
  // No identity provider: the last-sync time cannot be recorded.
  auto r = w.service->ScimSearchViaGet(kCtx, "Users", std::nullopt, 100, 0);
  // Finding no users is not an error in itself; the call fails because the bookkeeping error is
  // passed on to the caller.
  ASSERT_FALSE(r);
  EXPECT_TRUE(w.logger->Has("[SCIM] update last sync time failed"));
  // The filter has an operator but no value. There is still no provider row, so getting
  // invalidFilter back means the filter is parsed before the bookkeeping is tried.
  auto bad = w.service->ScimSearchViaGet(kCtx, "Users", "userName eq", 100, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(scim::AsScimError(bad.error())->scimType, "invalidFilter");
}

// The secret travels three ways: under a lower-case key, under a capitalised key, and in a patch
// where only the path names it. Masking by exact key alone would miss the last two.
TEST(IdpScim, PasswordsNeverReachTheLog) {
  World w;
  auto created = w.service->ScimCreate(
      kCtx, "Users", Attrs(R"({"userName":"pw@corp.example","password":"hunter2"})"));
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(w.service->ScimReplace(kCtx, "Users", created->ID,
                                     Attrs(R"({"userName":"pw@corp.example","Password":"hunter2"})")));
  auto patch = models::DecodeJSON<models::Patch>(
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[)"
      R"({"op":"replace","path":"password","value":"hunter2"}]})");
  ASSERT_TRUE(patch);
  ASSERT_TRUE(w.service->ScimPatch(kCtx, "Users", created->ID, *patch));
  // Proves that attributes are logged at all; without this the loop below would also pass on an
  // empty log.
  EXPECT_TRUE(w.logger->Has("[SCIM] Create, resourceType:Users, attributes:"));
  for (const std::string& line : w.logger->Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tavix::idp
